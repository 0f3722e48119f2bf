/*
 * Answers prompts in two ways behind one replaceable pointer: on a terminal, or from queues filled
 * in advance. prompts() picks the installed object or falls back to the terminal one. Terminal
 * boxes print to standard error, then read a line and map its first letter to an answer the
 * buttons allow. The recording variant logs boxes and progress calls, and takes answers and paths
 * from the front of its queues. In both, one mutex per object guards the progress state.
 */
#include "platform/prompts.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "platform/text.h"

namespace platform {
namespace {

// Null means nothing is installed, which prompts() turns into the terminal object. Atomic, because
// any thread may look it up while another installs.
std::atomic<Prompts*> installed{nullptr};

const char* button_choices(Buttons b) {
    switch (b) {
        case Buttons::ok:
            return "";
        case Buttons::ok_cancel:
            return "[o]k/[c]ancel";
        case Buttons::yes_no:
            return "[y]es/[n]o";
        case Buttons::yes_no_cancel:
            return "[y]es/[n]o/[c]ancel";
        case Buttons::retry_cancel:
            return "[r]etry/[c]ancel";
    }
    return "";
}

// Maps the letter first, then checks it against the buttons, so 'y' on an ok_cancel box gives
// nullopt and the caller asks again. Only lower case matches: 'Y' is refused too.
std::optional<Answer> parse_answer(Buttons b, char c) {
    auto allowed = [b](Answer a) {
        switch (b) {
            case Buttons::ok:
                return a == Answer::ok;
            case Buttons::ok_cancel:
                return a == Answer::ok || a == Answer::cancel;
            case Buttons::yes_no:
                return a == Answer::yes || a == Answer::no;
            case Buttons::yes_no_cancel:
                // Stated as an exclusion, so an answer added to the enum would be accepted here
                // unless it is excluded as well.
                return a != Answer::ok && a != Answer::retry;
            case Buttons::retry_cancel:
                return a == Answer::retry || a == Answer::cancel;
        }
        return false;
    };
    Answer a;
    switch (c) {
        case 'o':
            a = Answer::ok;
            break;
        case 'c':
            a = Answer::cancel;
            break;
        case 'y':
            a = Answer::yes;
            break;
        case 'n':
            a = Answer::no;
            break;
        case 'r':
            a = Answer::retry;
            break;
        default:
            return std::nullopt;
    }
    return allowed(a) ? std::optional(a) : std::nullopt;
}

// Nullopt stands for a cancelled chooser: standard input is no terminal, it has ended, or the
// person entered an empty line. The path is returned as typed, without checking that it exists.
std::optional<std::string> read_path(std::string_view title) {
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    std::cerr << utf8_lossy(title) << ": " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || line.empty()) return std::nullopt;
    return line;
}

}  // namespace

Prompts& prompts() {
    static TerminalPrompts terminal;
    // Looked up on each call, so a reference kept from before an install still points to the
    // former object.
    Prompts* p = installed.load();
    return p ? *p : terminal;
}

void install_prompts(Prompts* p) {
    installed.store(p);
}

Answer TerminalPrompts::message_box(const MessageBox& box) {
    // Held until the answer is in, so progress() calls from other threads wait and cannot draw
    // over an open question.
    std::lock_guard lock(mutex_);
    std::string caption = utf8_lossy(box.caption);
    std::cerr << (caption.empty() ? "" : caption + ": ") << utf8_lossy(box.text) << "\n";
    if (box.buttons == Buttons::ok || !::isatty(STDIN_FILENO)) return box.default_answer;
    for (;;) {
        std::cerr << button_choices(box.buttons) << "? " << std::flush;
        std::string line;
        // At end of input every further read would fail too, so the default ends a loop that would
        // otherwise never stop.
        if (!std::getline(std::cin, line)) return box.default_answer;
        if (line.empty()) return box.default_answer;
        if (auto a = parse_answer(box.buttons, line[0])) return *a;
    }
}

std::optional<std::string> TerminalPrompts::browse_folder(std::string_view title,
                                                          std::string_view) {
    return read_path(title);
}

std::optional<std::string> TerminalPrompts::open_file(std::string_view title, std::string_view) {
    return read_path(title);
}

// Works on one of two independent bars. The terminal has no way to cancel, so 0 comes back only
// for an advance on a bar that is not open.
int TerminalPrompts::progress(ProgressWindow which, int kind, int amount, std::string_view text) {
    std::lock_guard lock(mutex_);
    Bar& bar = bars_[static_cast<int>(which)];
    bool tty = ::isatty(STDERR_FILENO);
    switch (kind) {
        case 0:
            bar = {true, amount > 0 ? amount : 0, 0};
            break;
        case 1:
            if (!bar.open) return 0;
            bar.done += amount;
            break;
        case 2:
            // Leaves the line that was being redrawn. A second close finds the bar not open and
            // prints no extra blank line.
            if (bar.open && tty) std::cerr << "\n";
            bar.open = false;
            return 1;
        default:
            return 1;
    }
    // One line redrawn in place on a terminal; only the opening line otherwise.
    if (!tty && kind != 0) return 1;
    // A total of 0 shows 0% and avoids the division. Capping done at total keeps the bar within
    // its 30 cells. With total 200 and done 90, percent is 45 and filled is 45 * 30 / 100 = 13.
    int percent =
        bar.total > 0 ? static_cast<int>(std::min(bar.done, bar.total) * 100 / bar.total) : 0;
    int filled = percent * 30 / 100;
    // The carriage return goes back over the previous bar, and the closing escape sequence erases
    // what a longer earlier text left behind.
    std::cerr << (tty ? "\r" : "") << "[" << std::string(filled, '#')
              << std::string(30 - filled, ' ') << "] " << percent << "% " << utf8_lossy(text)
              << (tty ? "\x1b[K" : "\n") << std::flush;
    return 1;
}

Answer RecordingPrompts::message_box(const MessageBox& box) {
    std::lock_guard lock(mutex_);
    boxes_.push_back(box);
    // The box is logged before this, so it shows up in boxes() whether or not an answer was
    // scripted. A scripted answer is returned without comparing it to the box's buttons.
    if (answers_.empty()) return box.default_answer;
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
}

void RecordingPrompts::set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    // A depth, not a flag: nested busy scopes add up, and the count is back at 0 once each has
    // ended.
    busy_ += busy ? 1 : -1;
}

std::optional<std::string> RecordingPrompts::browse_folder(std::string_view, std::string_view) {
    std::lock_guard lock(mutex_);
    if (choices_.empty()) return std::nullopt;
    auto c = choices_.front();
    choices_.pop_front();
    return c;
}

std::optional<std::string> RecordingPrompts::open_file(std::string_view title,
                                                       std::string_view start) {
    // Takes from the same queue as the folder chooser, so scripted paths are used up in call order
    // across both. It must not lock here, since browse_folder takes the same non-recursive mutex.
    return browse_folder(title, start);
}

int RecordingPrompts::progress(ProgressWindow which, int kind, int amount, std::string_view text) {
    std::lock_guard lock(mutex_);
    progress_.push_back({which, kind, amount, std::string(text)});
    Window& w = windows_[static_cast<int>(which)];
    switch (kind) {
        case 0:
            // Opening sets the mark back to 1, so a cancel scripted before the window opens has no
            // effect.
            w = {true, 1};
            return 1;
        case 1:
            // After cancel_progress() each advance answers 0 until the window is opened again.
            return w.open ? w.go_on : 0;
        case 2:
            w = {};
            return 1;
        default:
            return 1;
    }
}

void RecordingPrompts::answer_next(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(a);
}

// A queued nullopt scripts a cancelled chooser, which lets a cancel stand between two chosen
// paths.
void RecordingPrompts::choose_next(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    choices_.push_back(std::move(path));
}

void RecordingPrompts::cancel_progress(ProgressWindow which) {
    std::lock_guard lock(mutex_);
    windows_[static_cast<int>(which)].go_on = 0;
}

std::vector<MessageBox> RecordingPrompts::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<RecordingPrompts::ProgressCall> RecordingPrompts::progress_calls() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

int RecordingPrompts::busy_depth() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool RecordingPrompts::progress_open(ProgressWindow which) const {
    std::lock_guard lock(mutex_);
    return windows_[static_cast<int>(which)].open;
}

}  // namespace platform
