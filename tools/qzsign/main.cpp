// qzsign: the code signatures the client checks before it loads a library or runs an update.
//
//   qzsign keygen PRIVATE_PEM PUBLIC_PEM     makes a key pair (the private file mode 0600)
//   qzsign sign PRIVATE_PEM FILE...          signs each file in place
//   qzsign verify PUBLIC_PEM FILE...         checks each file
//
// Exit status 0 on success, 1 when an operation failed (the reason on standard error),
// 2 for wrong usage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "codesign/signature.h"

namespace {

const char usage_text[] =
    "usage: qzsign keygen PRIVATE_PEM PUBLIC_PEM\n"
    "       qzsign sign PRIVATE_PEM FILE...\n"
    "       qzsign verify PUBLIC_PEM FILE...\n";

int usage() {
    std::cerr << usage_text;
    return 2;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A new file only; a key is never written over.
bool write_new(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        std::cerr << "qzsign: cannot create " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::cerr << "qzsign: cannot write " << path << "\n";
        ::unlink(path.c_str());
    }
    return ok;
}

int keygen(const std::string& private_path, const std::string& public_path) {
    auto keys = codesign::make_key_pair();
    if (!write_new(private_path, keys.private_pem, 0600)) return 1;
    if (!write_new(public_path, keys.public_pem, 0644)) {
        ::unlink(private_path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const std::string& cmd = a[0];
    if (cmd == "--help" || cmd == "-h") {
        std::cout << usage_text << std::flush;
        return std::cout ? 0 : 1;
    }
    // Every file name and key follows the command; an option is none of them.
    if (cmd.starts_with('-')) {
        std::cerr << "qzsign: unknown option " << cmd << "\n";
        return usage();
    }
    try {
        if (cmd == "keygen") {
            if (a.size() != 3) return usage();
            return keygen(a[1], a[2]);
        }
        if (cmd != "sign" && cmd != "verify") return usage();
        if (a.size() < 3) return usage();
        std::string key;
        if (!read_text(a[1], key)) {
            std::cerr << "qzsign: cannot read " << a[1] << "\n";
            return 1;
        }
        int status = 0;
        for (size_t i = 2; i < a.size(); ++i) {
            if (cmd == "sign") {
                codesign::sign_file(a[i], key);
                continue;
            }
            auto c = codesign::check_file(a[i], key);
            if (c == codesign::Check::valid) {
                std::cout << a[i] << "\tok\n";
            } else {
                std::cerr << "qzsign: " << a[i] << ": " << codesign::describe(c) << "\n";
                status = 1;
            }
        }
        return status;
    } catch (const codesign::SigningError& e) {
        std::cerr << "qzsign: " << e.what() << "\n";
        return 1;
    }
}
