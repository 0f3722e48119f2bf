#include "cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "login.h"
#include "platform/text.h"
#include "wsclient/crypto.h"
#include "wsclient/services.h"

namespace qzcli {
namespace {

// The number must use up the whole text: "8080x" stops at the x and fails, as do "0" and "70000".
// port is written only on success.
bool parse_port(std::string_view text, uint16_t& port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Reads one line from the terminal with echo off.
std::optional<std::string> ask_password() {
    // Opens the terminal itself, so a prompt still works when standard input is a pipe or a file.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        // Echo is switched off in a copy, and saved stays as it was for putting the terminal back.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // The array ends in a NUL that must not be written, hence ten bytes, not eleven.
    const char prompt[] = "Password: ";
    (void)!::write(tty, prompt, sizeof prompt - 1);
    std::string line;
    char c;
    bool got_line = false;
    while (::read(tty, &c, 1) == 1) {
        if (c == '\n') {
            got_line = true;
            break;
        }
        line += c;
    }
    // Also reached when the input ends early, so the terminal gets its echo back. The line break
    // that follows stands in for the Enter that wasn't echoed.
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    // Enter alone is an empty password, and input that ends after some characters still counts.
    // Only an end with nothing typed means no password.
    if (!got_line && line.empty()) return std::nullopt;
    return line;
}

}  // namespace

// text and out may be the same string: the conversion finishes before the assignment, so on
// failure the original is still there for the message.
bool to_gbk(const std::string& text, std::string& out) {
    try {
        out = platform::gbk(text);
        return true;
    } catch (const platform::TextError&) {
        std::cerr << "qzcli: the text cannot be written in GBK: " << text << "\n";
        return false;
    }
}

std::optional<Options> parse_options(std::span<const std::string> argv, std::string& error) {
    Options o;
    size_t i = 0;
    bool have_server = false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // The first argument without "--" is the command. What follows goes to it unread, which is
        // how "--int" and "--text" reach query and exec.
        if (a.rfind("--", 0) != 0) break;
        if (a == "--password") {
            error =
                "the password is never given as an argument: use --password-file, "
                "QZ_PASSWORD or the prompt";
            return std::nullopt;
        }
        if (a != "--server" && a != "--div" && a != "--user" && a != "--password-file") {
            error = "unknown option " + a;
            return std::nullopt;
        }
        if (i + 1 >= argv.size()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        // Taken as it stands, even if it looks like an option: "--user --div" makes "--div" the
        // user.
        const std::string& v = argv[++i];
        if (a == "--server") {
            // Splits at the last colon, so "::1:7000" gives host "::1" and port 7000.
            size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !parse_port(v.substr(colon + 1), o.port)) {
                error = "--server takes HOST:PORT";
                return std::nullopt;
            }
            o.host = v.substr(0, colon);
            have_server = true;
        } else if (a == "--div") {
            o.division = v;
        } else if (a == "--user") {
            o.user = v;
        } else {
            o.password_file = v;
        }
    }
    if (!have_server || o.division.empty() || o.user.empty()) {
        error = "--server, --div and --user are required";
        return std::nullopt;
    }
    if (i >= argv.size()) {
        error = "no command";
        return std::nullopt;
    }
    o.command = argv[i++];
    o.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    const Command* c = find_command(o.command);
    if (!c) {
        error = "unknown command " + o.command;
        return std::nullopt;
    }
    // Wrong arguments are caught here, before a password is asked for or a login made.
    if (!c->check(o.args)) {
        error = "usage: " + std::string(c->usage);
        return std::nullopt;
    }
    return o;
}

std::string usage_text() {
    std::string s =
        "usage: qzcli --server HOST:PORT --div CODE --user CODE "
        "[--password-file FILE] COMMAND [ARGS]\n"
        "The password comes from --password-file, QZ_PASSWORD or a prompt.\n"
        "commands:\n";
    for (const Command& c : commands()) s += "  " + std::string(c.usage) + "\n";
    return s;
}

const Command* find_command(std::string_view name) {
    for (const Command& c : commands())
        if (c.name == name) return &c;
    return nullptr;
}

// Decoding comes before escaping. The second byte of a GBK character can be 0x5C, the backslash,
// and escaping the raw bytes would tear such a character apart.
std::string output_cell(std::string_view gbk_cell) {
    return escaped_cell(platform::utf8_lossy(gbk_cell));
}

std::string escaped_cell(std::string_view shown) {
    std::string out;
    for (char c : shown) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default: {
                // Other control characters (escape sequences, bells) would act on the
                // terminal: they are shown as \xHH.
                auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f) {
                    static const char digits[] = "0123456789abcdef";
                    out += "\\x";
                    out += digits[u >> 4];
                    out += digits[u & 15];
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}

std::optional<std::string> read_password(const Options& options, std::string& error) {
    if (options.password_file) {
        std::ifstream in(*options.password_file);
        std::string line;
        // An empty file fails here, while a file holding just a line break gives an empty
        // password. A file that can't be read is an error and doesn't fall back to the other
        // sources.
        if (!in || !std::getline(in, line)) {
            error = "cannot read the password file " + *options.password_file;
            return std::nullopt;
        }
        // Drops the carriage return of a file with Windows line ends, which would otherwise become
        // part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // A variable that is set but empty counts as a password, so no prompt follows.
    if (const char* p = std::getenv("QZ_PASSWORD")) return std::string(p);
    auto typed = ask_password();
    if (!typed) error = "no password: give --password-file or QZ_PASSWORD, or run on a terminal";
    return typed;
}

bool asks_for_help(std::span<const std::string> argv) {
    // Only where options stand: a value or a command's argument may be "--help" itself.
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--help" || (i == 0 && a == "-h")) return true;
        if (a.rfind("--", 0) != 0) return false;
        if (a == "--server" || a == "--div" || a == "--user" || a == "--password-file") ++i;
    }
    return false;
}

int run(std::span<const std::string> argv) {
    if (asks_for_help(argv)) {
        std::cout << usage_text();
        return std::cout.flush() ? exit_ok : exit_failed;
    }
    std::string error;
    std::optional<Options> options = parse_options(argv, error);
    if (!options) {
        std::cerr << "qzcli: " << error << "\n" << usage_text();
        return exit_usage;
    }
    std::optional<std::string> password = read_password(*options, error);
    if (!password) {
        std::cerr << "qzcli: " << error << "\n";
        return exit_failed;
    }
    // Digested in GBK, as every text inside the client: the same password typed into the
    // login dialog gives the same form.
    std::string stored;
    try {
        std::string gbk_password = platform::gbk(*password);
        stored = wsclient::stored_password_form(gbk_password);
        std::fill(gbk_password.begin(), gbk_password.end(), '\0');
    } catch (const platform::TextError&) {
        std::cerr << "qzcli: the password cannot be written in GBK\n";
    }
    std::fill(password->begin(), password->end(), '\0');
    if (stored.empty()) return exit_failed;

    int status = exit_failed;
    if (log_in(*options, stored)) {
        Context context{qz_get_service, &std::cout};
        status = find_command(options->command)->run(context, options->args);
        if (status == exit_ok && take_error_shown()) status = exit_failed;
    }
    std::fill(stored.begin(), stored.end(), '\0');
    // Results that never reached standard output are lost: the run did not do its job.
    if (!std::cout.flush() && status == exit_ok) {
        std::cerr << "qzcli: cannot write to standard output\n";
        status = exit_failed;
    }
    log_out();
    return status;
}

}  // namespace qzcli
