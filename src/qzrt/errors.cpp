/*
 * Builds the message texts for failed system calls and OpenSSL errors. Unless the caller supplies
 * the error number, the details come from per-thread state, errno or the OpenSSL error queue, so
 * the exception must be built before another call changes that state.
 */
#include "qzrt/errors.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qzrt {

std::string system_message(int error_number) {
    char buf[1024] = {};
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    if (text == nullptr) return {};
    return std::string(text, strnlen(text, 1023));
}

bad_call::bad_call(const std::string& operation) : bad_call(operation, errno) {}

bad_call::bad_call(const std::string& operation, int error_number)
    : std::runtime_error(operation), error_number_(error_number != 0 ? error_number : errno) {
    // For "connect" and ECONNREFUSED this gives "connect:Connection refused" in the C locale.
    message_ = operation + ":" + system_message(error_number_);
}

bad_call::bad_call(const std::string& operation, int error_number, const std::string& system_text)
    : std::runtime_error(operation),
      message_(operation + ":" + system_text),
      error_number_(error_number) {}

openssl_error::openssl_error() {
    const char* f = nullptr;
    int l = 0;
    unsigned long c = ERR_get_error_all(&f, &l, nullptr, nullptr, nullptr);
    // An empty queue gives 0; the members then keep their defaults and the text begins "<:-1>:0:".
    if (c != 0) {
        file = f;
        line = l;
        code = static_cast<std::uint32_t>(c);
    }
    char rendered[256] = {};
    ERR_error_string_n(code, rendered, sizeof rendered);
    std::snprintf(text, sizeof text, "<%s:%d>:%lu:%s", file ? file : "", line,
                  static_cast<unsigned long>(code), rendered);
}

}  // namespace qzrt
