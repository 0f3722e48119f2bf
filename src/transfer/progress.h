// The progress callback every transfer reports to, and the standard progress window that
// stands in when a caller gives none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfer {

// callback(kind, amount, text, user): kind 0 begins (amount = total units), 1 advances by
// amount, 2 ends. Texts are GBK and may be null ("no text"). Non-zero goes on.
using ProgressCallback = int32_t (*)(int32_t kind, int32_t amount, const char* text, intptr_t user);

// Drives the standard progress window through the installed prompts; always returns 1, so
// cancelling the window does not stop a transfer.
int32_t standard_progress(int32_t kind, int32_t amount, const char* text, intptr_t user);

// What a module hands to the progress service.
struct ProgressRecord {
    int32_t kind;
    int32_t amount;
    const char* text;  // GBK, may be null
};

// The progress service: 0 for no record or an unknown kind, 1 for kinds 0 and 2, and for
// kind 1 the window's "go on" mark (0 when the window is not open).
int32_t progress(const ProgressRecord* record);

// "正在上传数据.." and the like: the verb, then one to three dots by percent modulo 3.
std::string progress_text(std::string_view verb, uint64_t done, uint64_t total);

// done × 100 / total, 0 for a total of 0.
int32_t percent_of(uint64_t done, uint64_t total);

// One transfer's use of a callback: a zero answer to kinds 0 and 1 throws application
// error 27; end() is called at most once.
class Progress {
  public:
    Progress(ProgressCallback cb, intptr_t user) : cb_(cb ? cb : standard_progress), user_(user) {}

    void begin(int32_t total, std::string_view text);
    void advance(int32_t amount, std::string_view text);
    // Advance by the rise of the percentage of done in total, when it rose past the last one.
    void percent(uint64_t done, uint64_t total, std::string_view verb);
    void end(const char* text);
    // A call whose answer does not matter.
    void notify(int32_t kind, int32_t amount, const char* text) { cb_(kind, amount, text, user_); }
    bool ended() const { return ended_; }

    // The percentage last reported; transfers start it where their Part says.
    int32_t last_percent = 0;

  private:
    void call(int32_t kind, int32_t amount, std::string_view text);

    ProgressCallback cb_;
    intptr_t user_;
    bool ended_ = false;
};

// Fixed texts of the transfers, GBK.
namespace texts {
const std::string& upload_verb();
const std::string& download_verb();
}  // namespace texts

}  // namespace transfer
