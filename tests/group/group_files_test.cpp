// Group file sharing against a real network: the files travel through the work servers, the
// group server keeps the shares. Each test has a network of its own, so stored ids start
// alike on both work servers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "c_group_reader.h"
#include "group/keys.h"
#include "group/operations.h"
#include "group/requests.h"
#include "group/services.h"
#include "peers.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "scripted_group.h"
#include "sdk/qzmodule.h"
#include "shell/groups/group_files.h"
#include "transfer/upload.h"
#include "wsclient/crypto.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

using namespace grouptest;
using platform::gbk;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Relative paths below root, sorted, directories marked with a trailing slash.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Rows of a query on a work server's database, as texts.
std::vector<std::vector<std::string>> rows(const qztest::Peer& work, const std::string& query) {
    return qztest::work_db_rows(work.data(), query);
}

bool stored(const qztest::Peer& work, int file_id) {
    return !rows(work, "select id from SYS_UPFILE where id = " + std::to_string(file_id)).empty() &&
           fs::exists(work.data() / "files" / std::to_string(file_id));
}

// Counts the progress calls by kind.
struct Progress {
    int kinds[3] = {0, 0, 0};
    static int32_t callback(int32_t kind, int32_t, const char*, intptr_t user) {
        auto* p = reinterpret_cast<Progress*>(user);
        if (kind >= 0 && kind <= 2) ++p->kinds[kind];
        return 1;
    }
    intptr_t user() { return reinterpret_cast<intptr_t>(this); }
};

template <class Fn>
Fn slot(int n) {
    return reinterpret_cast<Fn>(wsclient::get_service(n));
}

}  // namespace

class GroupFilesNet : public ::testing::Test, public ClientFixture {
  protected:
    void SetUp() override {
        platform::install_prompts(&prompts);
        net = qztest::start_network();
        group_server = qztest::start_group_server(net);
        ASSERT_EQ(group::load_server_key_file(group_server->data() / "292"), 0);
        auto* config = wsclient::current_config();
        config->set("groupserver_ip", group_server->host());
        config->set("groupserver_port", std::to_string(group_server->port()));
        wsclient::install_services();
        group::install_services();
        char name[] = "/tmp/qzgfiles-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        group::destroy_pool();
        wsclient::end_session_connection();
        platform::install_prompts(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Logs the demo user in to its work server as the session, then to the group server.
    void become(const qztest::Peer& work, const std::string& code) {
        const auto& a = work.account(code);
        auto& c = wsclient::new_session_connection(work.host(), work.port());
        c.open_session(a.division, gbk(a.user_code), wsclient::md5_hex(a.password));
        auto& cfg = *wsclient::current_config();
        ASSERT_TRUE(group::group_login(cfg.get("workserver_id", ""), a.division, "dn",
                                       cfg.get("user_id", ""), gbk(a.user_code), gbk(a.user_name)));
    }
    group::UserRecord member(const qztest::Peer& work, const std::string& code, int user_id) {
        const auto& a = work.account(code);
        return {a.server_id, a.division, "dn", user_id, a.user_code, gbk(a.user_name)};
    }
    // A group of the first work server's zhangsan with these members.
    int new_group(const std::vector<group::UserRecord>& members) {
        become(*net.work1, "zhangsan");
        int id = -1;
        std::string ctime;
        EXPECT_EQ(group::createGroup("files", &id, &ctime), 0);
        EXPECT_EQ(group::addGroupUsers(id, members), 0);
        return id;
    }
    // The group's shares, owned by the test.
    std::vector<std::unique_ptr<group::GroupFile>> shares(int group_id) {
        group::RecordList* list = nullptr;
        EXPECT_EQ(group::loadGroupFile(group_id, &list), 0);
        std::vector<std::unique_ptr<group::GroupFile>> out;
        if (list) {
            for (auto*& r : *list) {
                out.emplace_back(dynamic_cast<group::GroupFile*>(r));
                r = nullptr;
            }
            delete list;
        }
        return out;
    }

    platform::RecordingPrompts prompts;
    qztest::Network net;
    std::unique_ptr<qztest::Peer> group_server;
    fs::path dir;
};

TEST_F(GroupFilesNet, SharedFileIsListedDownloadedFromBothServersAndDeletedByItsSharer) {
    const int group_id =
        new_group({member(*net.work2, "lisi", 2002), member(*net.work1, "admin", 1005)});
    ASSERT_GT(group_id, 0);
    const std::string content = random_bytes(70000, 3);
    const fs::path local = dir / "report.bin";
    write_file(local, content);

    Progress up;
    ASSERT_EQ(
        slot<qz_share_group_file_fn>(107)(group_id, local.c_str(), Progress::callback, up.user()),
        0);
    EXPECT_EQ(up.kinds[0], 1);
    EXPECT_EQ(up.kinds[2], 1);
    auto files = shares(group_id);
    ASSERT_EQ(files.size(), 1u);
    const group::GroupFile share = *files[0];
    EXPECT_EQ(share.file_sid, 1);
    EXPECT_EQ(share.file_name, local.filename().string());
    EXPECT_EQ(share.file_size, std::to_string(content.size()));
    EXPECT_EQ(share.file_type, 0);
    EXPECT_EQ(share.file_md5, wsclient::md5_hex(content));
    EXPECT_EQ(share.user.user_code, "zhangsan");
    auto row = rows(*net.work1, "select filename, md5sum, type from SYS_UPFILE where id = " +
                                    std::to_string(share.file_id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{share.file_name, wsclient::md5_hex(content), "0"}));

    auto download = slot<qz_download_group_file_fn>(108);
    auto as_record = [](const group::GroupFile& f) {
        return reinterpret_cast<const qz_record*>(static_cast<const wsclient::OwnedRecord*>(&f));
    };
    // A member of the other work server fetches it from the first through the file's digest.
    become(*net.work2, "lisi");
    ASSERT_EQ(shares(group_id).size(), 1u);
    const fs::path there = dir / "lisi";
    fs::create_directories(there);
    Progress down;
    std::string folder = there.string() + "/";
    std::string target = folder + "copy(1).bin";
    ASSERT_EQ(
        download(as_record(share), folder.c_str(), target.c_str(), Progress::callback, down.user()),
        0);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(down.kinds[2], 1);
    // The target is there now: it stays as it is and the download fails.
    write_file(target, "mine");
    EXPECT_EQ(download(as_record(share), folder.c_str(), target.c_str(), nullptr, 0), -1);
    EXPECT_EQ(read_file(target), "mine");
    // A record whose digest is not the stored file's opens nothing on the other server.
    group::GroupFile forged = share;
    forged.file_md5 = wsclient::md5_hex("other");
    EXPECT_EQ(download(as_record(forged), folder.c_str(), (folder + "f.bin").c_str(), nullptr, 0),
              -1);
    EXPECT_EQ(tree(there), (std::vector<std::string>{"copy(1).bin"}));
    EXPECT_GE(prompts.boxes().size(), 2u);  // both failures were shown

    // A member of the same server may fetch it too, but the group server does not let a plain
    // member take the share away, and so the stored file stays, although this member
    // administers the work server and could delete it there.
    become(*net.work1, "admin");
    const fs::path here = dir / "admin";
    fs::create_directories(here);
    ASSERT_EQ(download(as_record(share), here.c_str(), "", nullptr, 0), 0);
    EXPECT_EQ(read_file(here / share.file_name), content);
    auto list = shares(group_id);
    group::RecordList records{list[0].get()};
    EXPECT_EQ(group::deleteGroupFiles(group_id, records, nullptr, 0), 2);
    EXPECT_TRUE(stored(*net.work1, share.file_id));
    EXPECT_EQ(shares(group_id).size(), 1u);

    // Its sharer takes it away, from the group and from the work server.
    become(*net.work1, "zhangsan");
    const size_t boxes = prompts.boxes().size();
    auto deleting = slot<qz_delete_group_files_fn>(109);
    EXPECT_EQ(deleting(group_id, reinterpret_cast<const qz_record_list*>(&records), nullptr, 0), 0);
    records.clear();
    EXPECT_TRUE(shares(group_id).empty());
    EXPECT_FALSE(stored(*net.work1, share.file_id));
    EXPECT_TRUE(
        rows(*net.work1, "select id from SYS_UPFILE where id = " + std::to_string(share.file_id))
            .empty());
    EXPECT_EQ(prompts.boxes().size(), boxes);
}

TEST_F(GroupFilesNet, SharedFolderComesBackAsATreeOnTheOtherServer) {
    const int group_id = new_group({member(*net.work2, "lisi", 2002)});
    const fs::path root = dir / "文档";
    fs::create_directories(root / "empty");
    write_file(root / "top.txt", "top");
    write_file(root / "a" / "b" / "deep.bin", random_bytes(9000, 5));
    ASSERT_EQ(group::shareGroupFile(group_id, root.string() + "/", nullptr, 0), 0);
    auto files = shares(group_id);
    ASSERT_EQ(files.size(), 1u);
    const group::GroupFile share = *files[0];
    EXPECT_EQ(share.file_name, gbk("文档"));
    EXPECT_NE(share.file_type, 0);
    EXPECT_EQ(share.file_size, std::to_string(3 + 9000));

    become(*net.work2, "lisi");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_EQ(
        group::downloadGroupFile(share, out.string() + "/", (out / "文档(1)").string(), nullptr, 0),
        0);
    EXPECT_EQ(tree(out / "文档(1)"), tree(root));
    EXPECT_EQ(read_file(out / "文档(1)" / "a" / "b" / "deep.bin"),
              read_file(root / "a" / "b" / "deep.bin"));
    // Without a target path it takes the group's name for it.
    ASSERT_EQ(group::downloadGroupFile(share, out.string(), "", nullptr, 0), 0);
    EXPECT_EQ(tree(out / "文档"), tree(root));
    // The folder is there already: a failure, however the folder service reports it.
    EXPECT_EQ(group::downloadGroupFile(share, out.string(), "", nullptr, 0), -1);

    become(*net.work1, "zhangsan");
    group::RecordList records{files[0].get()};
    EXPECT_EQ(group::deleteGroupFiles(group_id, records, nullptr, 0), 0);
    records.clear();
    EXPECT_FALSE(stored(*net.work1, share.file_id));
}

// A group administrator takes away a share of another server's member: the id of that file
// names one of the administrator's own files on the first server, which must stay.
TEST_F(GroupFilesNet, DeletingAnotherServersShareKeepsTheOwnFileOfTheSameId) {
    const int group_id = new_group({member(*net.work2, "lisi", 2002)});
    become(*net.work2, "lisi");
    write_file(dir / "theirs.txt", "theirs");
    ASSERT_EQ(group::shareGroupFile(group_id, (dir / "theirs.txt").string(), nullptr, 0), 0);
    auto files = shares(group_id);
    ASSERT_EQ(files.size(), 1u);
    const int id = files[0]->file_id;
    EXPECT_EQ(files[0]->file_sid, 2);

    become(*net.work1, "zhangsan");
    write_file(dir / "mine.txt", "mine");
    int32_t mine = -1;
    for (int i = 0; i < 100 && mine < id; ++i)
        mine = transfer::upload_file(nullptr, (dir / "mine.txt").string(), nullptr, 0);
    ASSERT_EQ(mine, id);  // fresh servers number their files alike
    group::RecordList records{files[0].get()};
    EXPECT_EQ(group::deleteGroupFiles(group_id, records, nullptr, 0), 0);
    records.clear();
    EXPECT_TRUE(shares(group_id).empty());
    EXPECT_TRUE(stored(*net.work1, id));
    EXPECT_TRUE(stored(*net.work2, id));  // not this user's to delete there
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(GroupFilesNet, FailuresGiveMinusOneOrTheServersResultOrMinusTwo) {
    const int group_id = new_group({});
    write_file(dir / "a.txt", "a");
    // Nothing at the path: no upload, no share.
    EXPECT_EQ(group::shareGroupFile(group_id, (dir / "missing").string(), nullptr, 0), -1);
    EXPECT_TRUE(shares(group_id).empty());
    // A group this user is not in: the group server refuses.
    EXPECT_GT(group::shareGroupFile(group_id + 1000, (dir / "a.txt").string(), nullptr, 0), 0);
    EXPECT_TRUE(shares(group_id).empty());
    // The group server stops answering after the upload: a time-out.
    ASSERT_EQ(::kill(group_server->pid(), SIGSTOP), 0);
    int timed_out = group::shareGroupFile(group_id, (dir / "a.txt").string(), nullptr, 0);
    ::kill(group_server->pid(), SIGCONT);
    EXPECT_EQ(timed_out, -2);
}

namespace {

std::string user_line(const group::UserRecord& u) {
    return std::to_string(u.user_sid) + "|" + u.user_dcode + "|" + u.user_dname + "|" +
           std::to_string(u.user_id) + "|" + u.user_code + "|" + u.user_name;
}
std::string hex(const std::string& bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

}  // namespace

// A C module reads every field of every kind of group record, as the client's own records
// hold them.
TEST_F(GroupFilesNet, ACModuleReadsEveryGroupRecordThroughTheHeaderLayouts) {
    const int group_id = new_group({member(*net.work2, "lisi", 2002)});
    ASSERT_EQ(group::updateGroup(group_id, gbk("预算群"), gbk("本周五交预算表")), 0);
    const auto& wangwu = net.work1->account("wangwu");
    const std::string division = wangwu.division, code = wangwu.user_code,
                      name = gbk(wangwu.user_name);
    // Named as the member's own server names it (division name included).
    ASSERT_EQ(group::addGroupUsers(group_id, {{1, division, "dn", 1003, code, name}}), 0);
    const std::string content = std::string("\x00\x02\x00\x01", 4) + gbk("收到，谢谢");
    ASSERT_EQ(group::sendGroupMsg(group_id, content), 0);
    write_file(dir / "预算表.txt", "budget");
    ASSERT_EQ(group::shareGroupFile(group_id, (dir / "预算表.txt").string(), nullptr, 0), 0);

    // What the client's own records say, in the reader's lines.
    std::string expected;
    group::RecordList* list = nullptr;
    ASSERT_EQ(group::loadGroupInfo(&list), 0);
    auto info_line = [](const char* what, const group::GroupInfo& g) {
        return std::string(what) + " " + std::to_string(g.group_id) + "|" + g.group_name + "|" +
               g.group_bulletin + "|" + g.ctime + "|" + std::to_string(g.flag) + "\n";
    };
    for (std::size_t i = 0; i < list->size(); ++i)
        expected += info_line("info", *group::record_at<group::GroupInfo>(*list, i));
    for (std::size_t i = 0; i < list->size(); ++i)
        if (auto* g = group::record_at<group::GroupInfo>(*list, i); g->group_id == group_id)
            expected += info_line("one", *g);
    wsclient::free_record_list(&list);
    ASSERT_EQ(group::loadGroupUser(group_id, &list), 0);
    ASSERT_EQ(list->size(), 3u);
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto* m = group::record_at<group::GroupMember>(*list, i);
        expected +=
            "member " + user_line(m->user) + "|" + std::to_string(m->flag) + "|" + m->kept + "\n";
    }
    wsclient::free_record_list(&list);
    ASSERT_EQ(group::loadGroupMsgHis(group_id, &list), 0);
    ASSERT_FALSE(list->empty());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto* m = group::record_at<group::GroupMessage>(*list, i);
        expected += "message " + std::to_string(m->group_id) + "|" + user_line(m->user) + "|" +
                    hex(m->msg) + "|0|" + m->ctime + "|" + std::to_string(m->flag) + "\n";
    }
    wsclient::free_record_list(&list);
    auto files = shares(group_id);
    ASSERT_EQ(files.size(), 1u);
    for (auto& f : files)
        expected += "file " + std::to_string(f->groupfile_id) + "|" + std::to_string(f->file_sid) +
                    "|" + std::to_string(f->file_id) + "|" + f->file_name + "|" + f->file_size +
                    "|" + std::to_string(f->file_type) + "|" + f->file_md5 + "|" +
                    user_line(f->user) + "|" + f->ctime + "\n";

    std::vector<char> read(64 * 1024);
    ASSERT_EQ(c_read_group(qz_get_service, group_id, read.data(), read.size()), 0);
    const std::string got = read.data();
    EXPECT_EQ(got, expected);
    // The lines hold what was stored, not empty views.
    EXPECT_NE(got.find("one " + std::to_string(group_id) + "|" + gbk("预算群") + "|" +
                       gbk("本周五交预算表") + "|"),
              std::string::npos);
    EXPECT_NE(got.find("|" + hex(content) + "|0|"), std::string::npos)
        << "content with its zero bytes";
    EXPECT_NE(got.find("|" + gbk("预算表.txt") + "|6|0|"), std::string::npos);
    EXPECT_NE(
        got.find("member 1|" + division + "|" + gbk("北京市") + "|1003|" + code + "|" + name + "|"),
        std::string::npos);
    EXPECT_NE(got.find("|zhangsan|" + gbk(net.work1->account("zhangsan").user_name) + "|"),
              std::string::npos);
}

// Two users on two work servers share Chinese names: a file from the first, a folder with
// Chinese names inside from the second; each downloads the other's where the page would put
// it, under the names they had, with the digest the share names.
TEST_F(GroupFilesNet, ChineseNamesCrossTwoWorkServersBothWays) {
    const int group_id = new_group({member(*net.work2, "lisi", 2002)});
    const fs::path mine = dir / "张三";
    write_file(mine / "预算报表.txt", random_bytes(120000, 7));
    ASSERT_EQ(group::shareGroupFile(group_id, (mine / "预算报表.txt").string(), nullptr, 0), 0);

    become(*net.work2, "lisi");
    const fs::path hers = dir / "李四";
    write_file(hers / "报表资料" / "一月.txt", "一月的数");
    write_file(hers / "报表资料" / "二月" / "汇总.xls", random_bytes(70000, 8));
    ASSERT_EQ(group::shareGroupFile(group_id, (hers / "报表资料").string(), nullptr, 0), 0);
    auto files = shares(group_id);
    ASSERT_EQ(files.size(), 2u);
    const group::GroupFile* file = nullptr;
    const group::GroupFile* folder = nullptr;
    for (auto& f : files) (f->file_type != 0 ? folder : file) = f.get();
    ASSERT_TRUE(file && folder);
    EXPECT_EQ(file->file_name, gbk("预算报表.txt"));
    EXPECT_EQ(folder->file_name, gbk("报表资料"));

    // lisi on the second server takes zhangsan's file from the first.
    const fs::path into_hers = dir / "李四收到";
    fs::create_directories(into_hers);
    auto target = shell::group_download_target(into_hers, *file);
    ASSERT_TRUE(target);
    ASSERT_EQ(
        group::downloadGroupFile(*file, into_hers.string() + "/", target->string(), nullptr, 0), 0);
    EXPECT_EQ(*target, into_hers / "预算报表.txt");
    EXPECT_EQ(wsclient::md5_hex(read_file(*target)), file->file_md5);
    EXPECT_EQ(read_file(*target), read_file(mine / "预算报表.txt"));

    // zhangsan on the first takes lisi's folder from the second.
    become(*net.work1, "zhangsan");
    const fs::path into_mine = dir / "张三收到";
    fs::create_directories(into_mine);
    target = shell::group_download_target(into_mine, *folder);
    ASSERT_TRUE(target);
    ASSERT_EQ(
        group::downloadGroupFile(*folder, into_mine.string() + "/", target->string(), nullptr, 0),
        0);
    EXPECT_EQ(tree(into_mine / "报表资料"), tree(hers / "报表资料"));
    EXPECT_EQ(tree(into_mine / "报表资料"),
              (std::vector<std::string>{"一月.txt", "二月/", "二月/汇总.xls"}));
    EXPECT_EQ(read_file(into_mine / "报表资料" / "二月" / "汇总.xls"),
              read_file(hers / "报表资料" / "二月" / "汇总.xls"));
    EXPECT_TRUE(prompts.boxes().empty());
}
