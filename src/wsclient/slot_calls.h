// What the slots of this library share: failures are shown and never thrown into a module,
// and the texts a module passes in are checked (not part of the library's interface).
#pragma once

#include <exception>
#include <string_view>

#include "wsclient/errors.h"
#include "wsclient/query.h"

namespace wsclient {

// Shows what went wrong without letting anything escape into a module.
inline void show_failure(std::exception_ptr failure) noexcept {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const QZException& e) {
            show(e);
        } catch (...) {
            show(QZException(err_unknown));
        }
    } catch (...) {
        // Nothing is left that could tell the person.
    }
}

// Runs f; on failure shows it and returns fail.
template <class R, class F>
R shown(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        show_failure(std::current_exception());
        return fail;
    }
}
template <class F>
void shown_void(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        show_failure(std::current_exception());
    }
}
// Runs f; on failure returns fail and shows nothing.
template <class R, class F>
R silent(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

// Texts a module passes in.
inline std::string_view text_arg(const char* p) {
    if (!p) throw QZException(err_null_pointer);
    return p;
}
inline std::string_view division_arg(const char* p) {
    return p ? std::string_view(p) : no_division;
}

// The groups of slots, each installed by install_services().
void install_sql_slots();
void install_session_slots();
void install_cipher_slots();

}  // namespace wsclient
