// The applications page (dialog 237): one button per application of the user, stacked
// 68 pixels apart, scrolled by its own rules. The main window places it in its "应用" tab.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "shell/modules/module_host.h"
#include "ui/modules/applications_scroll.h"

class QPushButton;
class QScrollBar;

namespace ui {

class ApplicationsPage : public QWidget {
  public:
    enum : int { dialog_id = 237, first_button = 5000, button_height = 68 };
    using Open = std::function<void(const shell::AppEntry&)>;

    // apps are copied. open runs for a clicked button; by default the application is
    // opened on the current module host.
    explicit ApplicationsPage(std::vector<shell::AppEntry> apps, Open open = {},
                              QWidget* parent = nullptr);

    const std::vector<shell::AppEntry>& apps() const { return apps_; }
    QPushButton* button(int index) const;
    QScrollBar* scroll_bar() const { return bar_; }
    const ApplicationsScroll& scroll() const { return scroll_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void place();

    std::vector<shell::AppEntry> apps_;
    Open open_;
    std::vector<QPushButton*> buttons_;
    QScrollBar* bar_;
    ApplicationsScroll scroll_;
};

}  // namespace ui
