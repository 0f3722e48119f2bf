// What the core asks of a person: message boxes, the busy cursor, the folder and file
// choosers and the two progress windows.
//
// The core never includes Qt: the application installs a window implementation, qzcli a
// terminal one, tests a recording one. All texts are GBK; chosen paths are native.
// Implementations must accept calls from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Icon { none, information, warning, question, error };
enum class Buttons { ok, ok_cancel, yes_no, yes_no_cancel, retry_cancel };
enum class Answer { ok, cancel, yes, no, retry };

struct MessageBox {
    std::string text;
    std::string caption;
    Icon icon = Icon::none;
    Buttons buttons = Buttons::ok;
    Answer default_answer = Answer::ok;
    // Shown over the main window rather than over whatever window is in front.
    bool over_main_window = false;
};

// The start-up window and the standard progress window are independent windows.
enum class ProgressWindow { startup, standard };

class Prompts {
  public:
    virtual ~Prompts() = default;

    virtual Answer message_box(const MessageBox& box) = 0;
    virtual void set_busy(bool busy) = 0;
    virtual std::optional<std::string> browse_folder(std::string_view title,
                                                     std::string_view start_folder) = 0;
    virtual std::optional<std::string> open_file(std::string_view title,
                                                 std::string_view start_folder) = 0;
    // One file or one folder; where a chooser cannot offer both, the file chooser's answer.
    virtual std::optional<std::string> open_file_or_folder(std::string_view title,
                                                           std::string_view start_folder) {
        return open_file(title, start_folder);
    }

    // kind 0 opens the window (bar range 0..amount, position 0, shows text, marks it "go on");
    // kind 1 shows text and advances the bar by amount; kind 2 closes it. Returns the window's
    // "go on" mark: 1 until the person cancels the window, 0 when it does not exist.
    virtual int progress(ProgressWindow which, int kind, int amount, std::string_view text) = 0;
};

// The installed implementation; the terminal one until something else is installed.
Prompts& prompts();
// Installs p (not owned; it must outlive its use). nullptr restores the terminal one.
void install_prompts(Prompts* p);

// Shows the busy cursor for a scope.
class BusyCursor {
  public:
    BusyCursor() { prompts().set_busy(true); }
    ~BusyCursor() { prompts().set_busy(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// Talks to standard error. Questions are asked on the terminal when standard input is one,
// otherwise they take their default answer. Choosers read a path from the terminal.
class TerminalPrompts : public Prompts {
  public:
    Answer message_box(const MessageBox& box) override;
    void set_busy(bool) override {}
    std::optional<std::string> browse_folder(std::string_view title,
                                             std::string_view start_folder) override;
    std::optional<std::string> open_file(std::string_view title,
                                         std::string_view start_folder) override;
    int progress(ProgressWindow which, int kind, int amount, std::string_view text) override;

  private:
    std::mutex mutex_;
    struct Bar {
        bool open = false;
        long total = 0, done = 0;
    } bars_[2];
};

// Records every request and answers from scripts, for tests. Without a scripted answer a
// box takes its default answer and a chooser is cancelled.
class RecordingPrompts : public Prompts {
  public:
    struct ProgressCall {
        ProgressWindow which;
        int kind;
        int amount;
        std::string text;
    };

    Answer message_box(const MessageBox& box) override;
    void set_busy(bool busy) override;
    std::optional<std::string> browse_folder(std::string_view title,
                                             std::string_view start_folder) override;
    std::optional<std::string> open_file(std::string_view title,
                                         std::string_view start_folder) override;
    int progress(ProgressWindow which, int kind, int amount, std::string_view text) override;

    // Scripting.
    void answer_next(Answer a);
    void choose_next(std::optional<std::string> path);
    void cancel_progress(ProgressWindow which);  // as if the person pressed Escape

    // What happened, copied under the lock.
    std::vector<MessageBox> boxes() const;
    std::vector<ProgressCall> progress_calls() const;
    int busy_depth() const;
    bool progress_open(ProgressWindow which) const;

  private:
    mutable std::mutex mutex_;
    std::vector<MessageBox> boxes_;
    std::vector<ProgressCall> progress_;
    std::deque<Answer> answers_;
    std::deque<std::optional<std::string>> choices_;
    int busy_ = 0;
    struct Window {
        bool open = false;
        int go_on = 0;
    } windows_[2];
};

}  // namespace platform
