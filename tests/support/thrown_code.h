// The code (and text) of the QZException a call throws, for the tests of the paths that throw.
#pragma once

#include <functional>
#include <string>

#include "wsclient/errors.h"

namespace testsupport {

// Runs f and returns the code of the QZException it throws (0 when none).
inline int code_of(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const wsclient::QZException& e) {
        if (text) *text = e.text;
        return e.code;
    }
    return 0;
}

}  // namespace testsupport
