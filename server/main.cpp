// qzserver: the reference peers (work server and server directory) of the network.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "server/directory/sync_server.h"
#include "server/group/group_server.h"
#include "server/init.h"
#include "server/net/directory_link.h"
#include "server/net/log.h"
#include "server/net/wire.h"
#include "server/work/work_server.h"

namespace {

// Written by hand, apart from the option parsing in run and its helpers, so a new option has to be
// added in both places.
const char usage[] =
    "usage:\n"
    "  qzserver init --data DIR --role work|sync|group [--demo] [--server-id N] [--year YYYY]\n"
    "              [--modules DIR] [--database URL]  (work role: PostgreSQL, not SQLite in DIR)\n"
    "                (a group server's id must differ from every work server's; default 1,\n"
    "                for a group server 100)\n"
    "  qzserver work --data DIR [--host 127.0.0.1] [--public-host H] [--port N] [--directory "
    "HOST:PORT --directory-key FILE]\n"
    "                [--second-login refuse|replace] [--admin-only] [--database URL]\n"
    "                [--max-session-bytes N] [--sql-quota-mb N] [--disk-reserve-mb N] [--verbose]\n"
    "                [LIMITS]\n"
    "                (what one user's SQL may add, default 64; the free room of DIR that only\n"
    "                the server's own writes use, default 128)\n"
    "  qzserver sync --data DIR [--host 127.0.0.1] [--port N] [--verbose] [LIMITS]\n"
    "  qzserver group --data DIR [--host 127.0.0.1] [--public-host H] [--port N] [--udp-port N]\n"
    "                [--directory HOST:PORT --directory-key FILE] [--verbose] [LIMITS]\n"
    "  LIMITS: [--max-connections N] [--max-per-address N] [--max-unproven-per-address N]\n"
    "          [--frame-seconds N]  (how long a request's frame may take from its first byte)\n"
    "  --public-host: the address handed to clients; by default the --host address, or the\n"
    "  address the directory sees when --host is a wildcard\n";

// "--help" where an option stands: the usage on standard output, nothing else done.
struct HelpAsked {};

// A cursor over the command line. It starts at 2 because index 0 is the program and index 1 the
// command.
struct Args {
    std::vector<std::string> v;
    size_t i = 2;
    // Moves to the next option name, and returns false at the end with key unchanged.
    bool next(std::string& key) {
        if (i >= v.size()) return false;
        key = v[i++];
        if (key == "--help") throw HelpAsked{};
        return true;
    }
    // Takes the next argument whatever it looks like, so in "--host --help" the second word is the
    // host and not a call for help. Call it once per option, since each call moves the cursor.
    std::string value(const std::string& key) {
        if (i >= v.size()) throw std::invalid_argument(key + " needs a value");
        return v[i++];
    }
};

// Reads the whole text as a decimal number of at least 1. For "12x" the parse stops at 2 while the
// size is 3, so it is refused; text without a leading number makes std::stol throw
// std::invalid_argument itself.
size_t count_of(const std::string& key, const std::string& text) {
    size_t end = 0;
    long n = std::stol(text, &end);
    if (end != text.size() || n < 1) throw std::invalid_argument(key + " wants a positive count");
    return static_cast<size_t>(n);
}

// Accepts 0 to 65535. The range is checked on the long, before the cast could wrap 65536 round to
// 0.
uint16_t port_of(const std::string& text) {
    size_t end = 0;
    long p = std::stol(text, &end);
    if (end != text.size() || p < 0 || p > 65535) throw std::invalid_argument("bad port " + text);
    return static_cast<uint16_t>(p);
}

// The options every serving role takes; false when key is none of them.
template <class Options>
bool serving_option(Args& a, const std::string& key, Options& o) {
    // A value is taken only after its key has matched, so a helper that returns false leaves the
    // cursor alone and the caller can try the next one. --verbose is the exception in where it
    // lands: it takes effect at once for the process and is not stored in o.
    if (key == "--data")
        o.data = a.value(key);
    else if (key == "--host")
        o.host = a.value(key);
    else if (key == "--port")
        o.port = port_of(a.value(key));
    else if (key == "--verbose")
        qzserver::set_verbose(true);
    else
        return false;
    return true;
}

// The connection limits every serving role takes; false when key is none of them.
bool limits_option(Args& a, const std::string& key, qzserver::ConnectionLimits& l) {
    if (key == "--max-connections")
        l.total = count_of(key, a.value(key));
    else if (key == "--max-per-address")
        l.per_address = count_of(key, a.value(key));
    else if (key == "--max-unproven-per-address")
        l.unproven_per_address = count_of(key, a.value(key));
    else if (key == "--frame-seconds") {
        // Stored among the limits and also set globally, so the option works as soon as it is
        // parsed.
        l.frame_time = std::chrono::seconds(count_of(key, a.value(key)));
        qzserver::set_frame_base(l.frame_time);  // for every frame the role reads
    } else
        return false;
    return true;
}

// The directory a role registers with and the address it gives there; false when key names
// no part of it.
template <class Options>
bool directory_option(Args& a, const std::string& key, Options& o) {
    if (key == "--directory")
        o.directory = a.value(key);
    else if (key == "--directory-key")
        o.directory_key = a.value(key);
    else if (key == "--public-host") {
        o.public_host = a.value(key);
        // Tested on the option's own value only; a wildcard given to --host passes, as the usage
        // text allows.
        if (qzserver::is_wildcard(o.public_host))
            throw std::invalid_argument("--public-host must be an address clients can reach");
    } else
        return false;
    return true;
}

// Runs after all options are parsed, because they may come in any order.
template <class Options>
void check_serving(const Options& o, const char* role) {
    if (o.data.empty()) throw std::invalid_argument(std::string(role) + " needs --data");
}

// Accepts both options or neither; the two emptiness tests differ exactly when one is missing.
template <class Options>
void check_directory(const Options& o) {
    if (o.directory.empty() != o.directory_key.empty())
        throw std::invalid_argument("--directory and --directory-key go together");
}

// Parses the options of one command and runs it, returning the exit code. Bad usage leaves as
// std::invalid_argument, which main answers with the usage text. It reads v[1], so main must have
// checked that a command is there.
int run(Args& a) {
    const std::string& command = a.v[1];
    std::string key;
    if (command == "init") {
        qzserver::InitOptions o;
        while (a.next(key)) {
            if (key == "--data")
                o.data = a.value(key);
            else if (key == "--role")
                o.role = a.value(key);
            else if (key == "--demo")
                o.demo = true;
            else if (key == "--server-id")
                o.server_id = std::stoi(a.value(key));
            else if (key == "--year")
                o.year = a.value(key);
            else if (key == "--modules")
                o.modules = a.value(key);
            else if (key == "--database")
                o.database = a.value(key);
            else
                throw std::invalid_argument("unknown option " + key);
        }
        // Only presence is checked here; init_data decides whether the role is known and whether
        // the other options suit it.
        if (o.data.empty() || o.role.empty())
            throw std::invalid_argument("init needs --data and --role");
        qzserver::init_data(o);
        return 0;
    }
    if (command == "work") {
        qzserver::WorkOptions o;
        // The helpers are tried in turn and the first that knows the key ends the chain. The two
        // options in megabytes are shifted left by 20 bits to give bytes: 64 becomes 67108864.
        while (a.next(key)) {
            if (serving_option(a, key, o) || directory_option(a, key, o) ||
                limits_option(a, key, o.connections))
                continue;
            else if (key == "--admin-only")
                o.admin_only = true;
            else if (key == "--max-session-bytes")
                o.session.buffered = count_of(key, a.value(key));
            else if (key == "--sql-quota-mb")
                o.write_room.quota = static_cast<int64_t>(count_of(key, a.value(key))) << 20;
            else if (key == "--disk-reserve-mb")
                o.write_room.reserve = static_cast<int64_t>(count_of(key, a.value(key))) << 20;
            else if (key == "--database")
                o.database = a.value(key);
            else if (key == "--second-login") {
                // Read once into a local because a second call to value would take the following
                // argument.
                std::string rule = a.value(key);
                if (rule == "refuse")
                    o.second_login = qzserver::SecondLogin::refuse;
                else if (rule == "replace")
                    o.second_login = qzserver::SecondLogin::replace;
                else
                    throw std::invalid_argument("--second-login wants refuse or replace");
            } else
                throw std::invalid_argument("unknown option " + key);
        }
        check_serving(o, "work");
        check_directory(o);
        return qzserver::run_work(o);
    }
    if (command == "sync") {
        qzserver::SyncOptions o;
        // This role does not use directory_option, so --directory, --directory-key and
        // --public-host are unknown options here.
        while (a.next(key))
            if (!serving_option(a, key, o) && !limits_option(a, key, o.connections))
                throw std::invalid_argument("unknown option " + key);
        check_serving(o, "sync");
        return qzserver::run_sync(o);
    }
    if (command == "group") {
        qzserver::GroupOptions o;
        // The same shared helpers as for the work command, with --udp-port as the only option of
        // its own.
        while (a.next(key)) {
            if (serving_option(a, key, o) || directory_option(a, key, o) ||
                limits_option(a, key, o.connections))
                continue;
            else if (key == "--udp-port")
                o.udp_port = port_of(a.value(key));
            else
                throw std::invalid_argument("unknown option " + key);
        }
        check_serving(o, "group");
        check_directory(o);
        return qzserver::run_group(o);
    }
    // Only the wording differs: "qzserver --data" is reported as an unknown option, "qzserver foo"
    // as an unknown command.
    if (command.starts_with('-')) throw std::invalid_argument("unknown option " + command);
    throw std::invalid_argument("unknown command " + command);
}

}  // namespace

// Exit codes: 0 for success or printed help, 2 for a mistake on the command line and 1 for a
// failure while running; otherwise the code that a serving role returns.
int main(int argc, char** argv) {
    // Without this, writing to a connection the peer has closed would kill the whole server; now
    // the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Applies to the whole process, so it stands before anything that creates files: a file asked
    // for with mode 0666 ends up as 0600.
    umask(077);  // the data folder holds password hashes and secrets
    Args a{std::vector<std::string>(argv, argv + argc)};
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        // next() starts after the command, so help in the command's place is caught here. The
        // short form -h is known only in this place.
        if (a.v[1] == "--help" || a.v[1] == "-h") throw HelpAsked{};
        return run(a);
    } catch (const HelpAsked&) {
        // HelpAsked does not derive from std::exception, so it needs this handler of its own.
        std::fputs(usage, stdout);
        // The flush shows whether the text was really written; on a full disk, for example, the
        // exit code is 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::invalid_argument& e) {
        // This handler must come before the one for std::exception, its base class, which would
        // otherwise catch these errors and leave out the usage text.
        std::fprintf(stderr, "qzserver: %s\n%s", e.what(), usage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzserver: %s\n", e.what());
        return 1;
    }
}
