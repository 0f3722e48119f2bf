/*
 * Turns the advance of a transfer into calls of a progress callback and, for the default callback,
 * into updates of the prompts' standard window. A Progress object passes its begin, advance and
 * end on to the callback, while percent() first reduces byte counts to whole percentage steps.
 * With standard_progress as the callback, the call goes on through progress(), which picks the
 * window operation by the kind number.
 */
#include "transfer/progress.h"

#include <string>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/errors.h"

namespace transfer {
namespace {

// Status lines shorter than this are padded, so that a short one fully covers a longer
// one in the window's text line.
constexpr size_t min_line_bytes = 15;

}  // namespace

namespace texts {
const std::string& upload_verb() {
    static const std::string t = platform::gbk("上传");
    return t;
}
const std::string& download_verb() {
    static const std::string t = platform::gbk("下载");
    return t;
}
}  // namespace texts

int32_t standard_progress(int32_t kind, int32_t amount, const char* text, intptr_t) {
    ProgressRecord r{kind, amount, text};
    progress(&r);
    return 1;
}

int32_t progress(const ProgressRecord* record) {
    if (!record) return 0;
    std::string text = record->text ? record->text : "";
    auto& p = platform::prompts();
    constexpr auto window = platform::ProgressWindow::standard;
    switch (record->kind) {
        case 0:
            p.progress(window, 0, record->amount, text);
            return 1;
        case 1:
            if (text.size() < min_line_bytes) text.resize(min_line_bytes, ' ');
            return p.progress(window, 1, record->amount, text);
        case 2:
            p.progress(window, 2, 0, {});
            return 1;
        default:
            return 0;
    }
}

int32_t percent_of(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    // done never exceeds total in a transfer; 128-bit keeps the product exact anyway.
    return static_cast<int32_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

std::string progress_text(std::string_view verb, uint64_t done, uint64_t total) {
    static const std::string head = platform::gbk("正在");
    static const std::string data = platform::gbk("数据");
    static const char* const dots[] = {".", "..", "..."};
    std::string t = head;
    t.append(verb);
    t += data;
    // The dots follow the percentage, not the time: 40 of 100 gives 40 % 3 = 1, so two dots.
    t += dots[percent_of(done, total) % 3];
    return t;
}

void Progress::call(int32_t kind, int32_t amount, std::string_view text) {
    // A string_view need not be zero-terminated, but the callback takes a C string, so it gets a
    // terminated copy that lives only for the call.
    std::string z(text);
    if (cb_(kind, amount, z.c_str(), user_) == 0)
        throw wsclient::QZException(wsclient::err_cancelled);
}

void Progress::begin(int32_t total, std::string_view text) {
    call(0, total, text);
}

void Progress::advance(int32_t amount, std::string_view text) {
    call(1, amount, text);
}

void Progress::percent(uint64_t done, uint64_t total, std::string_view verb) {
    int32_t p = percent_of(done, total);
    // From 10 to 13 percent the callback gets 3; further calls at 13 report nothing.
    if (p > last_percent) {
        int32_t rise = p - last_percent;
        last_percent = p;
        advance(rise, progress_text(verb, done, total));
    }
}

void Progress::end(const char* text) {
    // Set before the callback runs, so an end() made from inside it does nothing. The callback's
    // answer is ignored here: ending cannot cancel.
    if (ended_) return;
    ended_ = true;
    cb_(2, 0, text, user_);
}

}  // namespace transfer
