// Text conversion at the edges of the core.
//
// Inside the core every std::string is a GBK byte string. Source files are UTF-8, so
// fixed texts enter the core through gbk(), and windows and terminals get utf8().
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Raised by the strict conversions; what() names the offending byte offset.
class TextError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// UTF-8 to GBK. Throws TextError for invalid UTF-8 or a character GBK cannot hold.
std::string gbk(std::string_view utf8_text);

// GBK to UTF-8. Throws TextError for bytes that are not GBK.
std::string utf8(std::string_view gbk_text);

// GBK to UTF-8 for showing what peers and the system send: every byte that does not
// convert becomes U+FFFD. Never fails.
std::string utf8_lossy(std::string_view gbk_text);

// The longest start of a GBK text that fits max_bytes without splitting a character.
std::string_view gbk_prefix(std::string_view gbk_text, size_t max_bytes);

}  // namespace platform
