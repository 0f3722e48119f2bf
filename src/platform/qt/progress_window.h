// The small captionless progress window: a text line (1002) above a bar (1001). Start-up and
// the transfers each have one; both are driven by the same three-mode call.
#pragma once

#include <QWidget>
#include <string_view>

class QLabel;
class QProgressBar;

namespace platform::qt {

class ProgressWindow : public QWidget {
  public:
    ProgressWindow();

    // kind 0 opens (range 0..amount), 1 shows text padded to 15 bytes and advances, 2 hides.
    // Texts are GBK. Returns the "go on" mark (0 when the window is not open).
    int drive(int kind, int amount, std::string_view text);

    bool go_on() const { return go_on_; }
    QLabel* text_line() const { return text_; }
    QProgressBar* bar() const { return bar_; }

  protected:
    void keyPressEvent(QKeyEvent* e) override;

  private:
    QLabel* text_;
    QProgressBar* bar_;
    bool open_ = false;
    bool go_on_ = false;
};

// The GBK text shown for a kind-1 call: padded with spaces to at least 15 bytes.
std::string padded_progress_text(std::string_view text);

}  // namespace platform::qt
