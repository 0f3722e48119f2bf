/*
 * Flattens the program's arguments into one token list and recognises the start-up switches in it.
 * split_command_line has to run before wipe_command_line, which zeroes the arguments; the tokens
 * are copies and survive that. The switch functions look only at the token list.
 */
#include "shell/command_line.h"

#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

// A single argument "-g client" gives the same two tokens as two arguments would, so quoting does
// not keep a space. Runs of blanks produce no empty tokens, and a token never spans two arguments.
void split_into(std::vector<std::string>& out, const char* arg) {
    std::string token;
    for (const char* p = arg; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!token.empty()) out.push_back(std::move(token));
            // A moved-from string has unspecified contents; clearing it makes it usable for the
            // next token.
            token.clear();
        } else {
            token += *p;
        }
    }
    if (!token.empty()) out.push_back(std::move(token));
}

}  // namespace

std::vector<std::string> split_command_line(int argc, char** argv) {
    std::vector<std::string> tokens;
    for (int i = 1; i < argc; ++i) split_into(tokens, argv[i]);
    return tokens;
}

void wipe_command_line(int argc, char** argv, size_t count) {
    std::vector<std::string> seen;
    // Counts tokens, not arguments: with count 6, the arguments "a b c", "d e f g" and "h" have
    // the first two wiped in full and the third left. Each is split before it is zeroed, because
    // the split needs its text.
    for (int i = 1; i < argc && seen.size() < count; ++i) {
        split_into(seen, argv[i]);
        std::memset(argv[i], 0, std::strlen(argv[i]));
    }
}

bool group_client_only(const std::vector<std::string>& t) {
    return t.size() >= 2 && t[0] == "-g" && t[1] == "client";
}

std::optional<AutoLogin> auto_login(const std::vector<std::string>& t) {
    if (t.size() < 6 || t[0] != "_AutoLogin") return std::nullopt;
    // Tokens after the sixth are ignored. A port that is not a number becomes 0, while port_text
    // keeps what was given.
    return AutoLogin{t[1], std::atoi(t[2].c_str()), t[2], t[3], t[4], t[5]};
}

bool upload_app(const std::vector<std::string>& t) {
    return t.size() == 1 && t[0] == "_UpLoadApp";
}

std::optional<uint32_t> auto_load(const std::vector<std::string>& t) {
    if (t.size() != 2 || t[0] != "_AutoLoad") return std::nullopt;
    // "1F" and "0x1F" both give 31; text without leading hexadecimal digits gives 0.
    return static_cast<uint32_t>(std::strtoul(t[1].c_str(), nullptr, 16));
}

}  // namespace shell
