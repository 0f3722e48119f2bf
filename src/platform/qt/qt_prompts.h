// The window implementation of Prompts. Any thread may call it: the work runs on the UI
// thread, and once that thread is shutting down a box answers its default at once.
#pragma once

#include <memory>

class QWidget;

#include "platform/prompts.h"

namespace platform::qt {

class ProgressWindow;

// The window that boxes marked "over the main window" belong to (null: none). UI thread only.
void set_main_window(QWidget* w);

class QtPrompts : public Prompts {
  public:
    QtPrompts();
    ~QtPrompts() override;

    Answer message_box(const MessageBox& box) override;
    void set_busy(bool busy) override;
    std::optional<std::string> browse_folder(std::string_view title,
                                             std::string_view start_folder) override;
    std::optional<std::string> open_file(std::string_view title,
                                         std::string_view start_folder) override;
    std::optional<std::string> open_file_or_folder(std::string_view title,
                                                   std::string_view start_folder) override;
    int progress(platform::ProgressWindow which, int kind, int amount,
                 std::string_view text) override;

    // The window behind which (made on first use; UI thread only).
    qt::ProgressWindow& window(platform::ProgressWindow which);

  private:
    std::unique_ptr<qt::ProgressWindow> windows_[2];
};

}  // namespace platform::qt
