// A network of work servers under the load of simulated users, for minutes: the directory,
// several work servers and the group server, users on every server chatting and offering
// files and folders to each other, writing to groups whose members are on every server and
// sharing files and folders there (through qzcli, as separate programs that log in and out
// for every step), and a watcher per server that holds a session and keeps asking who of the
// other watchers is online. Optionally each server runs in a network namespace of its own
// (made by `./run soak`, which adds the delay between them), and one work server is cut off
// for a while and let back.
//
// What must hold: every message and offer whose sender was told it went through arrives,
// exactly as sent (a duplicate only after a send its sender was told had failed, and then
// counted), every group message and shared file told through reaches every other member of
// its group the same way, every fetched file has the digest of what was sent, every server still
// runs at the end, and after the cut-off server is let back the watchers see each other again
// within one poll interval plus the query time. The figures go to standard output; the exit
// status is 0 when everything held.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "platform/text.h"
#include "raw_client.h"
#include "server/net/crypto.h"
#include "server/work/accounts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int seconds = 60;
    int users = 16;
    int work_servers = 4;
    std::string netns;  // prefix of the namespaces; empty: everything on loopback
    std::string subnet = "10.77.0.";
    int cut_server = 0;  // the work server cut off (0: none)
    int cut_at = 60, cut_for = 30;
    int poll_seconds = 2;
    std::string delay = "none";  // as the caller set it up, for the report
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds")
            o.seconds = std::atoi(value().c_str());
        else if (a == "--users")
            o.users = std::atoi(value().c_str());
        else if (a == "--work-servers")
            o.work_servers = std::atoi(value().c_str());
        else if (a == "--netns")
            o.netns = value();
        else if (a == "--subnet")
            o.subnet = value();
        else if (a == "--cut-server")
            o.cut_server = std::atoi(value().c_str());
        else if (a == "--cut-at")
            o.cut_at = std::atoi(value().c_str());
        else if (a == "--cut-for")
            o.cut_for = std::atoi(value().c_str());
        else if (a == "--delay")
            o.delay = value();
        else
            return std::nullopt;
    }
    if (o.seconds < 10 || o.users < 2 || o.work_servers < 2 || o.cut_server > o.work_servers)
        return std::nullopt;
    return o;
}

double seconds_since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

struct User {
    int index = 0;
    int server = 0;
    std::string division;  // as the demo data has it (ASCII digits)
    std::string code, password;
    int32_t user_id = 0;
    fs::path dir;
    std::string address;  // of the user's work server
    int group = -1;       // the index of the user's group, -1 for none
    std::string group_id;
    // SERVER:DIV:USER, as qzcli names users.
    std::string who() const {
        return std::to_string(server) + ":" + division + ":" + std::to_string(user_id);
    }
};

// A group of users of several servers, made by its first member.
struct Group {
    std::string id;  // the group server's
    std::vector<int> members;
};

// What was sent and what arrived, by the id each message and offer carries in its text.
struct Ledger {
    struct Item {
        bool offer = false;
        bool folder = false;
        int from = 0, to = 0;
        bool cross = false;
        int attempts = 0, failed_attempts = 0;
        bool confirmed = false;  // an attempt was reported through
        Clock::time_point sent;  // the start of the first attempt reported through
        int received = 0;
        int altered = 0;  // arrivals whose text is not the one sent
        // Arrivals in an inbox run whose connection broke: the server carries the last one
        // again to the next session, as it cannot know it arrived.
        int broken_runs = 0;
        std::string text;                          // a message's text as qzcli prints it
        std::optional<Clock::time_point> arrived;  // the end of the inbox run that had it first
        bool fetched = false, digest_ok = false;
        int64_t bytes = 0;
        std::map<std::string, std::string> digests;  // relative path -> MD5 (one "" for a file)
        // A group message or shared file: its group, and per other member what it saw.
        int group = -1;
        std::map<int, Clock::time_point> seen_by;  // the read that first listed it
        int copies = 0;            // the most copies one listing showed: more than one were stored
        std::set<int> fetched_by;  // members that fetched it with every digest right
        int group_digest_bad = 0;
    };
    std::mutex mutex;
    std::map<std::string, Item> items;
    int64_t bytes_sent = 0, bytes_fetched = 0;
    int fetch_failures = 0, inbox_failures = 0;
    int64_t group_bytes_shared = 0, group_bytes_fetched = 0;
    int group_fetch_failures = 0, group_read_failures = 0;
};

std::string md5_of_file(const fs::path& p) {
    return qzserver::md5_hex(qztest::slurp(p));
}

std::map<std::string, std::string> digests_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (fs::is_regular_file(root)) {
        out[""] = md5_of_file(root);
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = md5_of_file(e.path());
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The id in a text or a name: "m<sender>-<sequence>".
std::optional<std::string> id_in(const std::string& text) {
    auto m = text.rfind(" m");
    auto k = text.rfind("-m");
    size_t at = std::string::npos;
    if (m != std::string::npos) at = m + 1;
    if (k != std::string::npos && (at == std::string::npos || k + 1 > at)) at = k + 1;
    if (at == std::string::npos) return std::nullopt;
    size_t end = at + 1;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
        ++end;
    std::string id = text.substr(at, end - at);
    if (id.find('-') == std::string::npos) return std::nullopt;
    return id;
}

class Soak {
  public:
    explicit Soak(const Options& o) : o_(o), root_(make_root()) {}
    ~Soak() {
        heal();
        work_.clear();
        group_.reset();
        sync_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    int run();

  private:
    static fs::path make_root() {
        std::string base = (fs::temp_directory_path() / "qzsoak-XXXXXX").string();
        if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp");
        return base;
    }
    std::string ns(const std::string& host) const {
        return o_.netns.empty() ? std::string() : o_.netns + "-" + host;
    }
    std::string host_of(int last) const {
        return o_.netns.empty() ? "127.0.0.1" : o_.subnet + std::to_string(last);
    }
    void start_network();
    void add_users();
    qztest::Outcome cli(const User& u, std::vector<std::string> args);
    void act(User& u);
    void inbox(User& u, std::map<int32_t, std::string>& to_fetch);
    void fetch(User& u, std::map<int32_t, std::string>& to_fetch);
    void make_groups();
    void read_group(User& u, bool files, std::map<std::string, std::string>& to_fetch);
    void fetch_shared(User& u, std::map<std::string, std::string>& to_fetch);
    size_t arrivals();
    void send(User& u, std::mt19937& rng, int seq);
    void watch(int server);
    void cut();
    void heal();
    bool partitioned(int server) const { return cutting_ && server == o_.cut_server; }
    int report();

    Options o_;
    fs::path root_;
    std::unique_ptr<qztest::Peer> sync_, group_;
    std::vector<std::unique_ptr<qztest::Peer>> work_;  // index = server id - 1
    std::vector<User> users_;
    std::vector<User> watchers_;
    std::vector<Group> groups_;
    // How long each qzcli run took, by command: a simulated user's round is made of them.
    std::mutex runs_mutex_;
    std::map<std::string, std::vector<double>> runs_;
    Ledger ledger_;
    std::atomic<bool> stop_sending_{false}, stop_all_{false};
    std::atomic<int> sending_{0};  // users still sending
    std::atomic<bool> cutting_{false};
    Clock::time_point t0_, healed_at_;
    std::atomic<bool> healed_{false};
    bool cut_done_ = false, cut_failed_ = false;

    // Presence: per watcher, the samples of its online query (time, all other watchers online).
    struct Sample {
        Clock::time_point at;
        bool all_online;
        bool wrong;      // a watcher shown offline that had been online for long enough
        bool timed_out;  // the answer took the query's time limit: some shown offline
        double query_seconds;
    };
    std::mutex samples_mutex_;
    std::map<int, std::vector<Sample>> samples_;
    std::map<int, std::optional<Clock::time_point>> up_since_;
    std::optional<Clock::time_point>
        rejoined_at_;  // the cut-off watcher's login after the heal  // per watcher, its session's
    static constexpr double query_limit = 2.0;
    double settle_bound() const { return o_.poll_seconds + query_limit + 1.0 /* re-login */; }
};

void Soak::start_network() {
    qztest::PeerOptions s;
    s.role = "sync";
    s.demo = false;
    s.server_id = 0;
    s.host = host_of(1);
    s.netns = ns("dir");
    sync_ = qztest::Peer::start(s);
    for (int id = 1; id <= o_.work_servers; ++id) {
        qztest::PeerOptions w;
        w.server_id = id;
        w.host = host_of(10 + id);
        w.netns = ns("w" + std::to_string(id));
        w.directory = sync_->address();
        w.directory_key = sync_->data() / "directory.key";
        // A watcher whose session broke comes back with a new login.
        w.run_args = {"--second-login", "replace"};
        work_.push_back(qztest::Peer::start(w));
    }
    qztest::PeerOptions g;
    g.role = "group";
    g.server_id = 0;
    g.host = host_of(100);
    g.netns = ns("grp");
    g.directory = sync_->address();
    g.directory_key = sync_->data() / "directory.key";
    group_ = qztest::Peer::start(g);
}

// Simulated users and one watcher per server, each the friend of every other of its kind.
void Soak::add_users() {
    auto make = [&](int index, int server, const std::string& code) {
        User u;
        u.index = index;
        u.server = server;
        u.division = work_[static_cast<size_t>(server - 1)]->account("zhangsan").division;
        u.code = code;
        u.password = "pw-" + code;
        u.user_id = server * 1000 + 200 + index;
        u.dir = root_ / code;
        u.address = work_[static_cast<size_t>(server - 1)]->address();
        // The group server's key, where the client finds it in its program folder.
        fs::create_directories(u.dir / "app" / "resources" / "binary");
        fs::copy_file(group_->data() / "292", u.dir / "app" / "resources" / "binary" / "292");
        fs::create_directories(u.dir / "out");
        fs::create_directories(u.dir / "in");
        return u;
    };
    for (int i = 0; i < o_.users; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "soak%02d", i);
        users_.push_back(make(i, i % o_.work_servers + 1, code));
    }
    for (int s = 1; s <= o_.work_servers; ++s)
        watchers_.push_back(make(90 + s, s, "watch" + std::to_string(s)));
    auto add_all = [&](const std::vector<User>& group) {
        for (const auto& u : group) {
            auto db = qztest::open_store(*work_[static_cast<size_t>(u.server - 1)]);
            qzserver::Account a;
            a.user_id = u.user_id;
            a.division = u.division;
            a.user_code = u.code;
            a.user_name = platform::gbk("用户") + u.code;
            qzserver::Accounts(*db).add(a, qzserver::md5_hex(u.password));
            db->transaction([&] {
                for (const auto& f : group) {
                    if (f.index == u.index) continue;
                    db->execute(
                        "insert into t_friend (user_id, div_id, friend_group_id, friend_server_id,"
                        " friend_div_id, friend_user_id, friend_user_name) values (?1, ?2, 1, ?3,"
                        " ?4, ?5, ?6)",
                        {int64_t{u.user_id}, u.division, int64_t{f.server}, f.division,
                         int64_t{f.user_id}, platform::gbk("用户") + f.code});
                }
            });
        }
    };
    add_all(users_);
    add_all(watchers_);
}

qztest::Outcome Soak::cli(const User& u, std::vector<std::string> args) {
    std::vector<std::string> argv = {"--server", u.address, "--div", u.division, "--user", u.code};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    auto r = qztest::run_program(
        QZCLI_PATH, argv, {"QZ_APPDIR=" + (u.dir / "app").string(), "QZ_PASSWORD=" + u.password},
        u.dir);
    std::lock_guard lock(runs_mutex_);
    runs_[args.at(0)].push_back(seconds_since(start, Clock::now()));
    return r;
}

void Soak::inbox(User& u, std::map<int32_t, std::string>& to_fetch) {
    auto r = cli(u, {"inbox"});
    const auto now = Clock::now();
    std::lock_guard lock(ledger_.mutex);
    if (r.status != 0) ++ledger_.inbox_failures;
    // What was printed before a failure was taken off the server's queue: it counts.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto cells = split(line, '\t');
        if (cells.size() >= 5 && cells[0] == "message") {
            auto id = id_in(cells[4]);
            if (!id) continue;
            auto& item = ledger_.items[*id];
            if (++item.received == 1) item.arrived = now;
            if (r.status != 0) ++item.broken_runs;
            if (cells[4] != item.text || item.to != u.index) ++item.altered;
        } else if (cells.size() >= 7) {
            auto id = id_in(cells[4]);
            if (!id) continue;
            auto& item = ledger_.items[*id];
            if (++item.received == 1) item.arrived = now;
            if (r.status != 0) ++item.broken_runs;
            if (item.to != u.index) ++item.altered;
            to_fetch[std::atoi(cells[0].c_str())] = *id;
        }
    }
}

void Soak::fetch(User& u, std::map<int32_t, std::string>& to_fetch) {
    for (auto it = to_fetch.begin(); it != to_fetch.end();) {
        const fs::path into = u.dir / "in" / std::to_string(it->first);
        fs::create_directories(into);
        auto r = cli(u, {"fetch", std::to_string(it->first), into.string()});
        std::lock_guard lock(ledger_.mutex);
        if (r.status != 0) {
            ++ledger_.fetch_failures;
            fs::remove_all(into);
            ++it;  // a person tries again later
            continue;
        }
        std::string path = r.out.substr(0, r.out.find('\n'));
        auto& item = ledger_.items[it->second];
        auto got = digests_of(path);
        item.fetched = true;
        item.digest_ok = got == item.digests;
        for (const auto& e : fs::recursive_directory_iterator(into))
            if (e.is_regular_file()) ledger_.bytes_fetched += static_cast<int64_t>(e.file_size());
        fs::remove_all(into);
        it = to_fetch.erase(it);
    }
}

// Groups of five users in a row, so that each spans the work servers (users take the servers
// in turn); the last group takes those left over.
void Soak::make_groups() {
    const int size = 5;
    groups_.resize(static_cast<size_t>(std::max(1, o_.users / size)));
    for (auto& u : users_) {
        u.group = std::min(u.index / size, static_cast<int>(groups_.size()) - 1);
        groups_[static_cast<size_t>(u.group)].members.push_back(u.index);
    }
    // The network is whole still: a step that fails is tried again a few times.
    auto until_done = [&](const User& u, const std::vector<std::string>& args) {
        qztest::Outcome r;
        for (int attempt = 0; attempt < 5; ++attempt) {
            r = cli(u, args);
            if (r.status == 0) return r;
            std::this_thread::sleep_for(1s);
        }
        throw std::runtime_error(args[0] + ": " + r.err);
    };
    for (size_t g = 0; g < groups_.size(); ++g) {
        Group& group = groups_[g];
        const User& owner = users_[static_cast<size_t>(group.members[0])];
        auto made = until_done(owner, {"group-create", "第" + std::to_string(g + 1) + "组"});
        group.id = made.out.substr(0, made.out.find('\t'));
        std::vector<std::string> add = {"group-add", group.id};
        for (size_t k = 1; k < group.members.size(); ++k)
            add.push_back(users_[static_cast<size_t>(group.members[k])].who());
        if (add.size() > 2) until_done(owner, add);
        for (int m : group.members) users_[static_cast<size_t>(m)].group_id = group.id;
    }
}

// The group's messages, and with files its shared files too: what is new to this member is
// marked seen, and a file someone else shared is put up for fetching.
void Soak::read_group(User& u, bool files, std::map<std::string, std::string>& to_fetch) {
    if (u.group < 0) return;
    auto take =
        [&](const std::string& command, size_t cells_per_line, size_t from_cell, size_t id_cell,
            const std::function<void(const std::vector<std::string>&, Ledger::Item&, bool first)>&
                check) {
            auto r = cli(u, {command, u.group_id});
            const auto now = Clock::now();
            std::lock_guard lock(ledger_.mutex);
            if (r.status != 0) {
                ++ledger_.group_read_failures;
                return;
            }
            std::map<std::string, int> copies;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) {
                auto cells = split(line, '\t');
                if (cells.size() < cells_per_line) continue;
                auto id = id_in(cells[id_cell]);
                if (!id) continue;
                auto& item = ledger_.items[*id];
                item.copies = std::max(item.copies, ++copies[*id]);
                const bool first = item.seen_by.emplace(u.index, now).second;
                if (first && (item.group != u.group ||
                              cells[from_cell] != users_[static_cast<size_t>(item.from)].who()))
                    ++item.altered;
                check(cells, item, first);
            }
        };
    take("group-messages", 4, 0, 3, [&](const auto& cells, Ledger::Item& item, bool first) {
        if (first && (item.offer || cells[3] != item.text)) ++item.altered;
    });
    if (!files) return;
    take("group-files", 8, 1, 4, [&](const auto& cells, Ledger::Item& item, bool first) {
        if (first && (!item.offer || (cells[6] == "folder") != item.folder)) ++item.altered;
        if (item.from != u.index && !item.fetched_by.count(u.index))
            to_fetch[cells[0]] = *id_in(cells[4]);
    });
}

void Soak::fetch_shared(User& u, std::map<std::string, std::string>& to_fetch) {
    for (auto it = to_fetch.begin(); it != to_fetch.end();) {
        const fs::path into = u.dir / "in" / ("g" + it->first);
        fs::create_directories(into);
        auto r = cli(u, {"group-fetch", u.group_id, it->first, into.string()});
        std::lock_guard lock(ledger_.mutex);
        if (r.status != 0) {
            ++ledger_.group_fetch_failures;
            fs::remove_all(into);
            ++it;  // tried again at the next round
            continue;
        }
        auto& item = ledger_.items[it->second];
        if (digests_of(r.out.substr(0, r.out.find('\n'))) == item.digests)
            item.fetched_by.insert(u.index);
        else
            ++item.group_digest_bad;
        for (const auto& e : fs::recursive_directory_iterator(into))
            if (e.is_regular_file())
                ledger_.group_bytes_fetched += static_cast<int64_t>(e.file_size());
        fs::remove_all(into);
        it = to_fetch.erase(it);
    }
}

// Everything that has arrived so far: messages and offers, and group items seen and fetched
// by each member.
size_t Soak::arrivals() {
    std::lock_guard lock(ledger_.mutex);
    size_t n = 0;
    for (auto& [id, item] : ledger_.items)
        n += static_cast<size_t>(item.received) + item.seen_by.size() + item.fetched_by.size();
    return n;
}

void Soak::send(User& u, std::mt19937& rng, int seq) {
    const std::string id = "m" + std::to_string(u.index) + "-" + std::to_string(seq);
    int to_index = std::uniform_int_distribution<int>(0, o_.users - 2)(rng);
    if (to_index >= u.index) ++to_index;
    const User& to = users_[static_cast<size_t>(to_index)];
    const std::string target =
        std::to_string(to.server) + ":" + to.division + ":" + std::to_string(to.user_id);
    // Most are messages to one person; a member of a group also writes to it and shares
    // files there.
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
    const bool to_group = u.group >= 0 && kind >= 55 && kind < 80;
    std::vector<std::string> args;
    Ledger::Item item;
    item.from = u.index;
    item.to = to_group ? -1 : to.index;
    item.cross = to_group || to.server != u.server;
    if (to_group) item.group = u.group;
    if (kind < 70) {
        item.text = (to_group ? "大家好，这是第 " : "你好，这是第 ") + std::to_string(seq) +
                    " 条消息 " + id;
        args = to_group ? std::vector<std::string>{"group-send", u.group_id, item.text}
                        : std::vector<std::string>{"send", target, item.text};
    } else {
        item.offer = true;
        item.folder = kind >= (to_group ? 77 : 92);
        std::uniform_int_distribution<int> size(1024, kind % 20 == 0 ? 2 << 20 : 256 << 10);
        auto write = [&](const fs::path& p) {
            std::string bytes(static_cast<size_t>(size(rng)), '\0');
            for (auto& b : bytes) b = static_cast<char>(rng());
            std::ofstream(p, std::ios::binary) << bytes;
            item.bytes += static_cast<int64_t>(bytes.size());
        };
        const std::string prefix =
            std::string(to_group ? "群" : "") + (item.folder ? "资料-" : "报表-");
        fs::path p = u.dir / "out" / (prefix + id + (item.folder ? "" : ".bin"));
        if (item.folder) {
            fs::create_directories(p / "子目录");
            write(p / "说明.txt");
            write(p / "子目录" / "数据.bin");
        } else {
            write(p);
        }
        item.digests = digests_of(p);
        args = to_group ? std::vector<std::string>{"group-share", u.group_id, p.string()}
                        : std::vector<std::string>{"send-file", target, p.string()};
    }
    {
        std::lock_guard lock(ledger_.mutex);
        auto& kept = ledger_.items[id];
        kept = item;
    }
    // A person tries again a few times when told a send failed.
    for (int attempt = 0; attempt < 4 && !stop_all_; ++attempt) {
        const auto start = Clock::now();
        auto r = cli(u, args);
        {
            std::lock_guard lock(ledger_.mutex);
            auto& kept = ledger_.items[id];
            ++kept.attempts;
            if (r.status == 0) {
                kept.confirmed = true;
                kept.sent = start;
                if (item.offer)
                    (to_group ? ledger_.group_bytes_shared : ledger_.bytes_sent) += item.bytes;
                return;
            }
            ++kept.failed_attempts;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 3000)(rng)));
    }
}

void Soak::act(User& u) {
    std::mt19937 rng(static_cast<unsigned>(u.index * 7919 + 17));
    std::map<int32_t, std::string> to_fetch;
    std::map<std::string, std::string> shared;  // group file id -> item id
    int seq = 0;
    while (!stop_sending_) {
        inbox(u, to_fetch);
        fetch(u, to_fetch);
        // The shared files every other round: a person looks at them less often.
        read_group(u, seq % 2 == 1, shared);
        fetch_shared(u, shared);
        send(u, rng, ++seq);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1500)(rng)));
    }
    // Once nobody sends any more: until the queue is empty twice running and every offer is
    // fetched, or 90 s are up.
    --sending_;
    std::optional<Clock::time_point> until;
    int quiet = 0;
    for (;;) {
        if (sending_ == 0 && !until) until = Clock::now() + 90s;
        if (until && (quiet >= 2 || Clock::now() >= *until)) break;
        const size_t before = arrivals();
        inbox(u, to_fetch);
        fetch(u, to_fetch);
        read_group(u, true, shared);
        fetch_shared(u, shared);
        const size_t after = arrivals();
        quiet = until && after == before && to_fetch.empty() && shared.empty() ? quiet + 1 : 0;
        std::this_thread::sleep_for(1s);
    }
}

// A session that polls and asks who of the other watchers is online, once per poll interval.
void Soak::watch(int server) {
    const User& me = watchers_[static_cast<size_t>(server - 1)];
    const auto& peer = *work_[static_cast<size_t>(server - 1)];
    std::unique_ptr<servertest::RawClient> c;
    while (!stop_all_) {
        if (partitioned(server)) {
            // Nobody reaches a server that is cut off; the session is given up.
            c.reset();
            {
                std::lock_guard lock(samples_mutex_);
                up_since_[server].reset();
            }
            std::this_thread::sleep_for(200ms);
            continue;
        }
        try {
            if (!c) {
                c = std::make_unique<servertest::RawClient>(peer);
                qzserver::set_timeouts(c->fd(), 5, 5);
                if (!c->handshake() || c->login(me.division, me.code, me.password).status != 2)
                    throw std::runtime_error("login");
                std::lock_guard lock(samples_mutex_);
                up_since_[server] = Clock::now();
                // The cut-off server's watcher back: from now on the truth is all online.
                if (server == o_.cut_server && healed_ && !rejoined_at_)
                    rejoined_at_ = Clock::now();
            }
            auto& in = c->in();
            c->poll(me.division, me.user_id);
            in.int32();
            in.int32();
            if (in.left() > 0) {
                std::string rest(in.left(), '\0');
                in.bytes(rest.data(), rest.size());
            }
            const auto start = Clock::now();
            c->send(qzserver::Reply().int32(0x50006));
            c->send(qzserver::Reply().string(me.division).int32(me.user_id));
            int32_t n = in.int32();
            std::vector<int> offline;  // the servers of the watchers shown offline
            for (int32_t i = 0; i < n; ++i) {
                int32_t of = in.int32();
                in.string(64);
                in.int32();
                if (in.int32() != 1) offline.push_back(of);
            }
            const auto done = Clock::now();
            {
                std::lock_guard lock(samples_mutex_);
                Sample sample{done, offline.empty(), false, false, seconds_since(start, done)};
                sample.timed_out = sample.query_seconds >= query_limit;
                for (int of : offline) {
                    const auto& up = up_since_[of];
                    if (up && seconds_since(*up, start) > settle_bound() && !sample.timed_out)
                        sample.wrong = true;
                }
                samples_[server].push_back(sample);
            }
        } catch (const std::exception&) {
            c.reset();
            {
                std::lock_guard lock(samples_mutex_);
                up_since_[server].reset();
            }
            std::this_thread::sleep_for(1s);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(o_.poll_seconds));
    }
}

void Soak::cut() {
    const std::string n = ns("w" + std::to_string(o_.cut_server));
    const std::string rules =
        "table inet qzsoak { chain in { type filter hook input priority -10; policy drop;"
        " iif lo accept; }; chain out { type filter hook output priority -10; policy drop;"
        " oif lo accept; }; }";
    const std::string cmd = "ip netns exec " + n + " nft '" + rules + "'";
    cut_done_ = true;
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "soak: cannot cut off " << n << "\n";
        cut_failed_ = true;
        return;
    }
    cutting_ = true;
}

void Soak::heal() {
    if (!cutting_) return;
    const std::string cmd = "ip netns exec " + ns("w" + std::to_string(o_.cut_server)) +
                            " nft delete table inet qzsoak";
    if (std::system(cmd.c_str()) != 0) std::cerr << "soak: could not heal the cut\n";
    healed_at_ = Clock::now();
    healed_ = true;
    cutting_ = false;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int Soak::report() {
    int messages = 0, offers = 0, folders = 0, confirmed = 0, failed = 0, retried = 0, lost = 0,
        duplicates = 0, bad_duplicates = 0, fetched = 0, digest_bad = 0, unfetched = 0, strays = 0,
        altered = 0;
    std::vector<double> within, across;
    // Group messages and shared files: each has a copy for every other member of its group.
    int g_messages = 0, g_files = 0, g_folders = 0, g_confirmed = 0, g_failed = 0, g_retried = 0,
        g_copies = 0, g_lost = 0, g_altered = 0, g_duplicates = 0, g_bad_duplicates = 0,
        g_fetched = 0, g_digest_bad = 0, g_unfetched = 0;
    std::vector<double> to_members;
    for (const auto& [id, item] : ledger_.items) {
        if (item.attempts == 0) {
            ++strays;  // arrived, but never sent
            continue;
        }
        if (item.group >= 0) {
            (item.offer ? g_files : g_messages)++;
            g_folders += item.folder;
            if (item.failed_attempts > 0) ++g_retried;
            const int extra = std::max(0, item.copies - 1);
            g_duplicates += extra;
            g_altered += item.altered;
            g_digest_bad += item.group_digest_bad;
            if (!item.confirmed) {
                ++g_failed;
                continue;
            }
            ++g_confirmed;
            // A second copy is stored only when a send was retried after a failure was told.
            if (item.failed_attempts == 0) g_bad_duplicates += extra;
            for (int m : groups_[static_cast<size_t>(item.group)].members) {
                if (m == item.from) continue;
                ++g_copies;
                auto seen = item.seen_by.find(m);
                if (seen == item.seen_by.end()) {
                    if (++g_lost <= 10)
                        std::printf(
                            "lost: %s%s from user %d (server %d) to group member %d"
                            " (server %d), sent at %.1f s\n",
                            id.c_str(), item.offer ? " (shared file)" : "", item.from,
                            users_[static_cast<size_t>(item.from)].server, m,
                            users_[static_cast<size_t>(m)].server, seconds_since(t0_, item.sent));
                    continue;
                }
                if (!item.offer)
                    to_members.push_back(std::max(0.0, seconds_since(item.sent, seen->second)));
                else if (item.fetched_by.count(m))
                    ++g_fetched;
                else
                    ++g_unfetched;
            }
            continue;
        }
        (item.offer ? offers : messages)++;
        folders += item.folder;
        if (item.failed_attempts > 0) ++retried;
        if (!item.confirmed) {
            ++failed;
            if (item.received > 1) duplicates += item.received - 1;
            altered += item.altered;
            continue;
        }
        ++confirmed;
        if (item.received == 0 && ++lost <= 10)
            std::printf(
                "lost: %s%s from user %d (server %d) to user %d (server %d), sent at %.1f s\n",
                id.c_str(), item.offer ? " (offer)" : "", item.from,
                users_[static_cast<size_t>(item.from)].server, item.to,
                users_[static_cast<size_t>(item.to)].server, seconds_since(t0_, item.sent));
        if (item.received > 1) {
            duplicates += item.received - 1;
            if (item.failed_attempts == 0 && item.broken_runs == 0)
                bad_duplicates += item.received - 1;
        }
        if (item.arrived)
            (item.cross ? across : within).push_back(seconds_since(item.sent, *item.arrived));
        altered += item.altered;
        if (item.offer && item.received > 0) {
            if (!item.fetched)
                ++unfetched;
            else if (!item.digest_ok)
                ++digest_bad;
            else
                ++fetched;
        }
    }
    bool servers_up = sync_->running() && group_->running();
    for (auto& w : work_) servers_up = servers_up && w->running();

    // Presence: samples after the network was whole again.
    double settle = 0, worst_query = 0;
    int samples = 0, wrong_whole = 0, timed_out = 0;
    bool settled = true;
    // The truth is whole again once the cut-off server's watcher has logged in after the heal.
    const auto whole_from = healed_ ? rejoined_at_.value_or(healed_at_) : t0_ + 5s;
    const double rejoin = healed_ && rejoined_at_ ? seconds_since(healed_at_, *rejoined_at_) : 0;
    for (const auto& [server, list] : samples_) {
        std::optional<Clock::time_point> first_right;
        for (const auto& s : list) {
            ++samples;
            worst_query = std::max(worst_query, s.query_seconds);
            timed_out += s.timed_out;
            wrong_whole += s.wrong;
            if (s.at < whole_from) continue;
            if (s.all_online && !first_right) first_right = s.at;
        }
        if (!first_right)
            settled = false;
        else
            settle = std::max(settle, seconds_since(whole_from, *first_right));
    }
    const double settle_bound = this->settle_bound();

    std::printf("soak: %d users on %d work servers for %d s, delay %s, %s\n", o_.users,
                o_.work_servers, o_.seconds, o_.delay.c_str(),
                cut_done_ ? ("work server " + std::to_string(o_.cut_server) + " cut off for " +
                             std::to_string(o_.cut_for) + " s")
                                .c_str()
                          : "no cut");
    std::printf(
        "messages %d, offers %d (%d folders), told through %d, told failed %d, retried %d\n",
        messages, offers, folders, confirmed, failed, retried);
    std::printf(
        "lost %d, altered %d, duplicates %d (after a failed send or a broken poll: %d),"
        " never sent but arrived %d\n",
        lost, altered, duplicates, duplicates - bad_duplicates, strays);
    std::printf(
        "offers fetched with the right digest %d, wrong digest %d, not fetched %d,"
        " fetch attempts failed %d, inbox runs failed %d\n",
        fetched, digest_bad, unfetched, ledger_.fetch_failures, ledger_.inbox_failures);
    std::printf("bytes offered %lld, bytes fetched %lld\n",
                static_cast<long long>(ledger_.bytes_sent),
                static_cast<long long>(ledger_.bytes_fetched));
    std::printf(
        "groups %zu (members on every server), group messages %d, shared files %d (%d folders),"
        " told through %d, told failed %d, retried %d\n",
        groups_.size(), g_messages, g_files, g_folders, g_confirmed, g_failed, g_retried);
    std::printf(
        "copies for the other members %d: lost %d, altered %d, duplicates %d (after a failed"
        " send: %d)\n",
        g_copies, g_lost, g_altered, g_duplicates, g_duplicates - g_bad_duplicates);
    std::printf(
        "shared files fetched by members with the right digest %d, wrong digest %d, not fetched"
        " %d, fetch attempts failed %d, group reads failed %d\n",
        g_fetched, g_digest_bad, g_unfetched, ledger_.group_fetch_failures,
        ledger_.group_read_failures);
    std::printf("bytes shared %lld, bytes fetched by members %lld\n",
                static_cast<long long>(ledger_.group_bytes_shared),
                static_cast<long long>(ledger_.group_bytes_fetched));
    std::printf("latency within a server (s): p50 %.2f p90 %.2f p99 %.2f max %.2f (%zu)\n",
                percentile(within, .5), percentile(within, .9), percentile(within, .99),
                percentile(within, 1), within.size());
    std::printf("latency across servers (s): p50 %.2f p90 %.2f p99 %.2f max %.2f (%zu)\n",
                percentile(across, .5), percentile(across, .9), percentile(across, .99),
                percentile(across, 1), across.size());
    std::printf(
        "latency of group messages to the members' next read (s): p50 %.2f p90 %.2f p99 %.2f"
        " max %.2f (%zu)\n",
        percentile(to_members, .5), percentile(to_members, .9), percentile(to_members, .99),
        percentile(to_members, 1), to_members.size());
    std::printf(
        "presence: %d queries, slowest %.2f s, %d at the time limit; settled %s %.2f s"
        " after the network was whole (bound %.1f s; its watcher logged in %.2f s after the"
        " heal); wrong %d\n",
        samples, worst_query, timed_out, settled ? "in" : "NOT within", settle, settle_bound,
        rejoin, wrong_whole);
    std::printf("qzcli runs (s), each a login, the command and a logout:");
    for (const auto& [command, took] : runs_)
        std::printf(" %s %zu p50 %.2f p90 %.2f;", command.c_str(), took.size(),
                    percentile(took, .5), percentile(took, .9));
    std::printf("\n");
    std::printf("servers still running: %s\n", servers_up ? "yes" : "NO");

    const bool ok = lost == 0 && altered == 0 && bad_duplicates == 0 && digest_bad == 0 &&
                    unfetched == 0 && strays == 0 && servers_up && settled &&
                    settle <= settle_bound && wrong_whole == 0 && confirmed > 0 && !cut_failed_ &&
                    g_lost == 0 && g_altered == 0 && g_bad_duplicates == 0 && g_digest_bad == 0 &&
                    g_unfetched == 0 && g_confirmed > 0;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

int Soak::run() {
    start_network();
    add_users();
    make_groups();
    t0_ = Clock::now();
    std::vector<std::thread> watchers, actors;
    for (int s = 1; s <= o_.work_servers; ++s) watchers.emplace_back([this, s] { watch(s); });
    sending_ = static_cast<int>(users_.size());
    for (auto& u : users_) actors.emplace_back([this, &u] { act(u); });
    const auto end = t0_ + std::chrono::seconds(o_.seconds);
    while (Clock::now() < end) {
        const double t = seconds_since(t0_, Clock::now());
        if (o_.cut_server && !cut_done_ && t >= o_.cut_at) cut();
        if (cutting_ && t >= o_.cut_at + o_.cut_for) heal();
        std::this_thread::sleep_for(100ms);
    }
    heal();
    stop_sending_ = true;
    for (auto& t : actors) t.join();
    // The watchers go on a little so the settling after a late heal is seen.
    std::this_thread::sleep_for(std::chrono::seconds(2 * o_.poll_seconds + 2));
    stop_all_ = true;
    for (auto& t : watchers) t.join();
    return report();
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto o = parse(argc, argv);
    if (!o) {
        std::cerr << "usage: qz_soak [--seconds N] [--users N] [--work-servers N] [--netns PREFIX"
                     " [--subnet A.B.C.] [--cut-server N --cut-at S --cut-for S]] [--delay TEXT]\n";
        return 2;
    }
    try {
        Soak soak(*o);
        return soak.run();
    } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << "\n";
        return 1;
    }
}
