// qzcli's group commands between users of two work servers: a group made, a member of the
// other server added, messages and shared files and folders both ways, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cli_run.h"
#include "peers.h"
#include "server/net/crypto.h"
#include "server/store/database.h"
#include "suite_peer.h"

namespace {

namespace fs = std::filesystem;
using qztest::DemoAccount;
using qztest::Outcome;
using qztest::Peer;
using qztest::slurp;

// Lines without their final line feed, cells with their empty ones.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == by)
            out.emplace_back();
        else
            out.back() += c;
    }
    if (by == '\n' && out.back().empty()) out.pop_back();
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    std::mt19937 gen(seed);
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

class QzcliGroups : public qztest::SuiteNetwork<QzcliGroups> {
  protected:
    static void SetUpTestSuite() {
        SuiteNetwork::SetUpTestSuite();
        group = qztest::start_group_server(*net).release();
    }
    static void TearDownTestSuite() {
        delete group;
        group = nullptr;
        SuiteNetwork::TearDownTestSuite();
    }
    void SetUp() override {
        char name[] = "/tmp/qzcligroup-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        scratch = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    // qzcli as user a of server, with a program folder of its own that holds the group
    // server's key blob unless told otherwise.
    Outcome cli(const Peer& server, const DemoAccount& a, std::vector<std::string> args,
                bool with_key = true) {
        std::vector<std::string> argv = {"--server", server.address(), "--div",
                                         a.division, "--user",         a.user_code};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::path app = scratch / (std::to_string(a.server_id) + "-" + a.user_code +
                                  (with_key ? "" : "-nokey"));
        fs::create_directories(app / "resources" / "binary");
        if (with_key)
            fs::copy_file(group->data() / "292", app / "resources" / "binary" / "292",
                          fs::copy_options::skip_existing);
        return qztest::run_program(QZCLI_PATH, argv,
                                   {"QZ_APPDIR=" + app.string() + "/", "QZ_PASSWORD=" + a.password},
                                   scratch);
    }
    static std::string address_of(const Peer& server, const DemoAccount& a) {
        auto rows = qztest::work_db_rows(
            server.data(), "select user_id from qz_account where div = '" + a.division +
                               "' and user_code = '" + a.user_code + "'");
        return std::to_string(a.server_id) + ":" + a.division + ":" + rows.at(0).at(0);
    }
    // A new group of a (work server 1's zhangsan) with b (work server 2's lisi).
    std::string new_group(const std::string& name) {
        auto made = cli(*net->work1, a(), {"group-create", name});
        EXPECT_EQ(made.status, 0) << made.err;
        auto cells = split(made.out.substr(0, made.out.find('\n')), '\t');
        EXPECT_EQ(cells.size(), 2u) << made.out;
        auto added =
            cli(*net->work1, a(), {"group-add", cells.at(0), address_of(*net->work2, b())});
        EXPECT_EQ(added.status, 0) << added.err;
        return cells.at(0);
    }
    static const DemoAccount& a() { return net->work1->account("zhangsan"); }
    static const DemoAccount& b() { return net->work2->account("lisi"); }

    static inline Peer* group = nullptr;
    fs::path scratch;
};

TEST_F(QzcliGroups, MessagesAndSharedFilesReachAMemberOfAnotherServer) {
    const std::string id = new_group("财务组");
    const std::string from_a = address_of(*net->work1, a());

    auto listed = cli(*net->work2, b(), {"groups"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto g = split(listed.out.substr(0, listed.out.find('\n')), '\t');
    ASSERT_EQ(g.size(), 5u) << listed.out;
    EXPECT_EQ(g[0], id);
    EXPECT_EQ(g[1], "财务组");
    EXPECT_EQ(g[2], "2");  // a member, not its administrator
    auto members = cli(*net->work2, b(), {"group-members", id});
    ASSERT_EQ(members.status, 0) << members.err;
    // The names come from each member's own server.
    EXPECT_EQ(members.out, from_a + "\tzhangsan\t" + a().user_name + "\t1\n" +
                               address_of(*net->work2, b()) + "\tlisi\t" + b().user_name + "\t2\n");

    ASSERT_EQ(cli(*net->work1, a(), {"group-send", id, "大家好\t今天开会"}).status, 0);
    ASSERT_EQ(cli(*net->work2, b(), {"group-send", id, "收到"}).status, 0);
    auto read = cli(*net->work2, b(), {"group-messages", id});
    ASSERT_EQ(read.status, 0) << read.err;
    auto lines = split(read.out, '\n');
    ASSERT_EQ(lines.size(), 2u) << read.out;
    auto first = split(lines[0], '\t');
    ASSERT_EQ(first.size(), 4u) << lines[0];
    EXPECT_EQ(first[0], from_a);
    EXPECT_EQ(first[1], a().user_name);
    EXPECT_NE(first[2], "");
    EXPECT_EQ(first[3], "大家好\\t今天开会");
    EXPECT_EQ(split(lines[1], '\t').at(3), "收到");

    // A file and a folder of the first server, fetched by the member of the second.
    const std::string bytes = random_bytes(200 * 1024 + 3, 5);
    std::ofstream(scratch / "月报 1.bin", std::ios::binary) << bytes;
    fs::create_directories(scratch / "资料" / "子目录");
    const std::string inner = random_bytes(5000, 6);
    std::ofstream(scratch / "资料" / "子目录" / "数据.bin", std::ios::binary) << inner;
    ASSERT_EQ(cli(*net->work1, a(), {"group-share", id, (scratch / "月报 1.bin").string()}).status,
              0);
    ASSERT_EQ(cli(*net->work1, a(), {"group-share", id, (scratch / "资料").string()}).status, 0);

    auto files = cli(*net->work2, b(), {"group-files", id});
    ASSERT_EQ(files.status, 0) << files.err;
    auto rows = split(files.out, '\n');
    ASSERT_EQ(rows.size(), 2u) << files.out;
    auto file = split(rows[0], '\t');
    ASSERT_EQ(file.size(), 8u) << rows[0];
    EXPECT_EQ(file[1], from_a);
    EXPECT_EQ(file[4], "月报 1.bin");
    EXPECT_EQ(file[5], std::to_string(bytes.size()));
    EXPECT_EQ(file[6], "file");
    EXPECT_EQ(file[7], qzserver::md5_hex(bytes));
    auto folder = split(rows[1], '\t');
    ASSERT_EQ(folder.size(), 8u) << rows[1];
    EXPECT_EQ(folder[4], "资料");
    EXPECT_EQ(folder[6], "folder");

    const fs::path into = scratch / "in";
    fs::create_directories(into);
    auto got = cli(*net->work2, b(), {"group-fetch", id, file[0], into.string()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, (into / "月报 1.bin").string() + "\n");
    EXPECT_TRUE(slurp(into / "月报 1.bin") == bytes);
    auto tree = cli(*net->work2, b(), {"group-fetch", id, folder[0], into.string()});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, (into / "资料").string() + "\n");
    EXPECT_TRUE(slurp(into / "资料" / "子目录" / "数据.bin") == inner);
    // A second fetch keeps what the first brought.
    auto twice = cli(*net->work2, b(), {"group-fetch", id, file[0], into.string()});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(slurp(into / "月报 1.bin") == bytes);
}

TEST_F(QzcliGroups, RefusalsAndAFileThatIsNotTheOneSharedFail) {
    const std::string id = new_group("检查组");
    const DemoAccount& outsider = net->work2->account("zhangsan");
    // Someone who is not a member neither reads nor writes.
    auto read = cli(*net->work2, outsider, {"group-messages", id});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.out, "");
    auto sent = cli(*net->work2, outsider, {"group-send", id, "我不是成员"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err, "");
    // A member adds nobody: only the administrator does.
    auto added = cli(*net->work2, b(), {"group-add", id, address_of(*net->work2, outsider)});
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find("result"), std::string::npos) << added.err;
    // Without the group server's key nobody gets in.
    auto keyless = cli(*net->work1, a(), {"groups"}, false);
    EXPECT_EQ(keyless.status, 1);
    EXPECT_NE(keyless.err.find("292"), std::string::npos) << keyless.err;
    // Wrong usage is told before anything is asked.
    EXPECT_EQ(cli(*net->work1, a(), {"group-add", id, "2:x"}).status, 2);
    EXPECT_EQ(cli(*net->work1, a(), {"group-fetch", id, "abc", "."}).status, 2);
    EXPECT_EQ(cli(*net->work1, a(), {"group-send", "0", "x"}).status, 2);
    EXPECT_EQ(cli(*net->work1, a(), {"group-fetch", id, "99999", scratch.string()}).status, 1);

    // The group's record of a share names another digest than the stored file has.
    std::ofstream(scratch / "清单.txt") << "一二三";
    ASSERT_EQ(cli(*net->work1, a(), {"group-share", id, (scratch / "清单.txt").string()}).status,
              0);
    auto files = cli(*net->work1, a(), {"group-files", id});
    ASSERT_EQ(files.status, 0) << files.err;
    const std::string groupfile = split(files.out, '\t').at(0);
    {
        auto db = qzserver::Database::open(group->data() / "group.db", false);
        db->execute("update grp_file set file_md5 = ?1 where id = ?2",
                    {std::string(32, '0'), int64_t{std::stoi(groupfile)}});
    }
    const fs::path into = scratch / "in";
    fs::create_directories(into);
    // Fetched from its own server by its sharer: the transfer itself has nothing to compare.
    auto got = cli(*net->work1, a(), {"group-fetch", id, groupfile, into.string()});
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err, "");
    EXPECT_TRUE(fs::is_empty(into));  // nothing half-fetched is left
}

}  // namespace
