// Exceptions of the runtime library and text/number conversions.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace qzrt {

// The C library's text for an error number, at most 1023 bytes; empty when it has none.
std::string system_message(int error_number);

// A system or library call failed. what() is "operation:system message".
class bad_call : public std::runtime_error {
  public:
    // Uses the calling thread's errno.
    explicit bad_call(const std::string& operation);
    // An error number of 0 means the calling thread's errno.
    bad_call(const std::string& operation, int error_number);
    // For failures whose text does not come from errno (the resolver's codes).
    bad_call(const std::string& operation, int error_number, const std::string& system_text);

    const char* what() const noexcept override { return message_.c_str(); }
    const char* operation() const noexcept { return std::runtime_error::what(); }
    const std::string& message() const noexcept { return message_; }
    int error_number() const noexcept { return error_number_; }

  private:
    std::string message_;
    int error_number_ = 0;
};

class bad_convert : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class timeout_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class io_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class eof_error : public io_error {
  public:
    using io_error::io_error;
};

class invalid_sign : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class invalid_cert : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The crypto library reported an error. Takes the earliest error off the thread's queue.
// Deliberately not a runtime_error: callers that catch runtime_error do not see it.
class openssl_error : public std::exception {
  public:
    openssl_error();
    openssl_error(const openssl_error&) = default;
    openssl_error& operator=(const openssl_error&) = default;

    const char* what() const noexcept override { return text; }

    const char* file = nullptr;
    int line = -1;
    std::uint32_t code = 0;
    char text[512] = {};
};

namespace detail {
template <class T>
const char* type_label() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<std::decay_t<T>, const char*> ||
                  std::is_same_v<std::decay_t<T>, char*>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, short>)
        return "short";
    else if constexpr (std::is_same_v<T, unsigned short>)
        return "unsigned short";
    else if constexpr (std::is_same_v<T, int>)
        return "int";
    else if constexpr (std::is_same_v<T, unsigned>)
        return "unsigned int";
    else if constexpr (std::is_same_v<T, long>)
        return "long";
    else if constexpr (std::is_same_v<T, unsigned long>)
        return "unsigned long";
    else if constexpr (std::is_same_v<T, long long>)
        return "long long";
    else if constexpr (std::is_same_v<T, unsigned long long>)
        return "unsigned long long";
    else if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, double>)
        return "double";
    else
        return typeid(T).name();
}
}  // namespace detail

// Converts through a text stream. The whole text must be the value (leading white space is
// allowed); anything else throws bad_convert "<from>--><to>", e.g. "string-->int".
template <class To, class From>
To convert(const From& from) {
    std::stringstream s;
    To to{};
    bool ok = static_cast<bool>(s << from);
    if (ok) {
        if constexpr (std::is_integral_v<To> && std::is_unsigned_v<To>) {
            // A stream quietly wraps "-1" into a huge unsigned value.
            s >> std::ws;
            ok = s.peek() != '-';
        }
    }
    ok = ok && static_cast<bool>(s >> to);
    if (ok) {
        if constexpr (!std::is_same_v<To, std::string>) ok = (s >> std::ws).eof();
    }
    if (!ok)
        throw bad_convert(std::string(detail::type_label<From>()) + "-->" +
                          detail::type_label<To>());
    return to;
}

}  // namespace qzrt
