#include "platform/text.h"

#include <iconv.h>
#include <cerrno>

namespace platform {
namespace {

// One iconv descriptor per thread and direction: opening one costs far more than a
// short conversion, and a descriptor must not be shared between threads.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw TextError(std::string("no converter from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts all of in; on a byte that does not convert either throws or, when
    // replacement is given, appends it and skips one input byte.
    std::string run(std::string_view in, const char* what, std::string_view replacement = {}) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
        std::string out;
        out.resize(in.size() * 2 + 8);
        char* src = const_cast<char*>(in.data());
        size_t src_left = in.size();
        size_t done = 0;
        while (src_left > 0) {
            char* dst = out.data() + done;
            size_t dst_left = out.size() - done;
            size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            done = out.size() - dst_left;
            if (r != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ, or EINVAL for a sequence cut off at the end.
            if (replacement.empty()) {
                size_t offset = in.size() - src_left;
                throw TextError(std::string(what) + ": byte " + std::to_string(offset) +
                                " does not convert");
            }
            out.resize(done);
            out.append(replacement);
            out.resize(out.size() + src_left * 2 + 8);
            done += replacement.size();
            ++src;
            --src_left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(done);
        return out;
    }

  private:
    iconv_t cd_;
};

Converter& to_gbk() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}
Converter& to_utf8() {
    thread_local Converter c("UTF-8", "GBK");
    return c;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string gbk(std::string_view utf8_text) {
    if (is_ascii(utf8_text)) return std::string(utf8_text);
    return to_gbk().run(utf8_text, "text is not convertible to GBK");
}

std::string utf8(std::string_view gbk_text) {
    if (is_ascii(gbk_text)) return std::string(gbk_text);
    return to_utf8().run(gbk_text, "text is not valid GBK");
}

std::string_view gbk_prefix(std::string_view gbk_text, size_t max_bytes) {
    size_t end = 0;
    while (end < gbk_text.size()) {
        // A byte above 0x80 leads a two-byte character.
        size_t n = static_cast<unsigned char>(gbk_text[end]) > 0x80 ? 2 : 1;
        if (end + n > max_bytes || end + n > gbk_text.size()) break;
        end += n;
    }
    return gbk_text.substr(0, end);
}

std::string utf8_lossy(std::string_view gbk_text) {
    if (is_ascii(gbk_text)) return std::string(gbk_text);
    return to_utf8().run(gbk_text, "", "\xEF\xBF\xBD");
}

}  // namespace platform
