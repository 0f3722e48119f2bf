// The user manual (69): the client's manual page in a viewer window, or in the desktop's
// browser from a private temporary copy.
#pragma once

#include <QString>
#include <QTemporaryFile>
#include <QWidget>
#include <memory>

namespace manual {

constexpr int32_t code = 69;

// The manual page as the module carries it (UTF-8 HTML).
QString page();
// The page in a new file of folder that only this user can read, under a name of its own
// (another user's file or link in a shared folder is never written through); the file goes
// with the returned object. None when it cannot be written.
std::unique_ptr<QTemporaryFile> write_copy(const QString& folder);

class ManualWindow : public QWidget {
  public:
    explicit ManualWindow(QWidget* parent = nullptr);

  private:
    std::unique_ptr<QTemporaryFile> copy_;  // what the browser was given, while it is open
};

// work(a, b): opens (or raises) the window; always 0.
int32_t run(intptr_t a, intptr_t b);
void close_window();

}  // namespace manual
