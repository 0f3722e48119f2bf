// qzcli: the command line, the password sources and the table of commands.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzmodule.h"

namespace qzcli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

struct Options {
    std::string host;
    uint16_t port = 0;
    std::string division;  // as typed (UTF-8)
    std::string user;
    std::optional<std::string> password_file;
    std::string command;
    std::vector<std::string> args;
};

// Parses argv (without the program name). nullopt, with the reason in error, for wrong usage.
std::optional<Options> parse_options(std::span<const std::string> argv, std::string& error);

// What a command works with once logged in: the service getter, as a module gets it.
struct Context {
    qz_get_service_fn get_service = nullptr;
    std::ostream* out = nullptr;
    template <class F>
    F slot(int n) const {
        return reinterpret_cast<F>(get_service(n));
    }
};

// A command: run() returns an exit status; wrong arguments return exit_usage before any
// request is made (check() is called before logging in).
struct Command {
    std::string_view name;
    std::string_view usage;
    bool (*check)(std::span<const std::string> args);
    int (*run)(const Context& context, std::span<const std::string> args);
};
std::span<const Command> commands();
const Command* find_command(std::string_view name);

// The usage text, one line per command.
std::string usage_text();

// One output cell: the server's GBK bytes shown as UTF-8, with backslash, tab, line feed,
// carriage return and NUL written as \\, \t, \n, \r and \0 so that a row stays one line,
// and every other control character as \xHH so that none acts on the terminal.
std::string output_cell(std::string_view gbk_cell);
// The same escapes for a text that is UTF-8 already (local paths).
std::string escaped_cell(std::string_view shown);

// The GBK form of what the person typed; false (reason on standard error) when GBK lacks a
// character.
bool to_gbk(const std::string& text, std::string& out);

// The password: the first line of --password-file, else QZ_PASSWORD, else asked on the
// terminal without echo. nullopt (reason in error) when none can be had.
std::optional<std::string> read_password(const Options& options, std::string& error);

// True when argv asks for the usage: "--help" among the options, or "-h" alone first.
bool asks_for_help(std::span<const std::string> argv);

// The whole program, for main() and tests: parses, logs in, runs the command.
int run(std::span<const std::string> argv);

}  // namespace qzcli
