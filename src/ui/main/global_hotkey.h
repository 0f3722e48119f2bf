// The global hot key Ctrl+Alt+letter: a key grab on the X11 root window where the client
// runs on X11; elsewhere there is none (nobody examines whether it was taken).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <functional>

namespace ui {

class GlobalHotKey : public QObject, public QAbstractNativeEventFilter {
  public:
    explicit GlobalHotKey(std::function<void()> pressed, QObject* parent = nullptr);
    ~GlobalHotKey() override;

    // Replaces the grab; 0 grabs nothing. False when no grab was made.
    bool set(char letter);
    char letter() const { return letter_; }
    // What the key does, also for a test that cannot press it.
    void press() { pressed_(); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    void release();

    std::function<void()> pressed_;
    char letter_ = 0;
    unsigned keycode_ = 0;
};

}  // namespace ui
