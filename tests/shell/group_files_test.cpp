// The shared-files page's rules on a real network: which paths may be shared, where a
// download lands beside files of the same name, the task texts, and a download stopped by a
// deletion notice leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "group/keys.h"
#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "group/services.h"
#include "peers.h"
#include "shell/chat/chat_rules.h"
#include "shell/groups/group_files.h"
#include "shell_env.h"

using platform::gbk;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the content is on disk for the next
// reader when this returns.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Directory order is unspecified, so the names are sorted to make them comparable. Subfolders are
// listed but not entered.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(GroupFileRules, SizeTexts) {
    struct {
        const char* size;
        const char* shown;
    } cases[] = {
        {"500", "0.49 KB"},
        {"1024", "1.00 KB"},
        {"1048576", "1.00 MB"},
        {"1572864", "1.50 MB"},
        {"1073741824", "1.00 GB"},
        {"4294967294", "4.00 GB"},
        {"-1", ""},
        {"", ""},
        {"abc", ""},
    };
    // KB is the smallest unit, so 500 bytes are 500 / 1024 = 0.49 KB. Two decimals round
    // 4294967294 up to 4.00 GB. Negative, empty and non-numeric sizes give an empty text.
    for (auto& c : cases) EXPECT_EQ(shell::group_file_size_text(c.size), c.shown) << c.size;
}

TEST(GroupFileRules, TaskTextsAndTheStopOfOneFilesDownloads) {
    shell::GroupFileTasks tasks;
    auto down = tasks.add(shell::GroupFileTask::Direction::download, "a", 7);
    auto other = tasks.add(shell::GroupFileTask::Direction::download, "b", 8);
    auto up = tasks.add(shell::GroupFileTask::Direction::upload, "c");
    std::vector<std::string> reported;
    down->report = [&](const std::string& t) { reported.push_back(t); };
    // The callback receives the task as an integer holding its address, so the task must stay
    // alive for as long as reports can arrive.
    auto user = reinterpret_cast<intptr_t>(down.get());
    // Kind 0 starts with the total, kind 1 adds the bytes of one piece, and kind 2 ends. Of 400
    // bytes, 100 give 25.00%, 33 more make 133 or 33.25%, and one more gives 33.50%. The return
    // value is 1 to go on and 0 to stop.
    EXPECT_EQ(shell::group_task_progress(0, 400, nullptr, user), 1);
    EXPECT_EQ(shell::group_task_progress(1, 100, nullptr, user), 1);
    EXPECT_EQ(shell::group_task_progress(1, 33, nullptr, user), 1);
    // Returns how many downloads were stopped. Only file 7 matches, so the other download and the
    // upload keep running. Reports after the stop still update the text.
    EXPECT_EQ(tasks.stop_file(7), 1);
    EXPECT_EQ(shell::group_task_progress(1, 1, nullptr, user), 0) << "stopped at its next report";
    EXPECT_EQ(shell::group_task_progress(2, 0, nullptr, user), 0);
    EXPECT_EQ(reported, (std::vector<std::string>{"0%", "25.00%", "33.25%", "33.50%", "100%"}));
    EXPECT_EQ(other->go_on, 1);
    EXPECT_EQ(up->go_on, 1);
    tasks.remove(other.get());
    EXPECT_EQ(tasks.size(), 2u);
    tasks.stop_all();
    EXPECT_EQ(up->go_on, 0);
}

// Runs a work server and a group server for each test, logs zhangsan in to both and creates one
// group that the files are shared in.
class GroupFilesShared : public shelltest::ShellEnv {
  protected:
    void SetUp() override {
        ShellEnv::SetUp();
        group::reset_state();
        // The server key and the group server's address have to be in place before group_login;
        // the work server session is opened before it as well.
        ASSERT_EQ(group::load_server_key_file(group_peer->data() / "292"), 0);
        config().set("groupserver_ip", group_peer->host());
        config().set("groupserver_port", std::to_string(group_peer->port()));
        group::install_services();
        const auto& a = net.work1->account("zhangsan");
        auto& c = wsclient::new_session_connection(net.work1->host(), net.work1->port());
        c.open_session(a.division, gbk(a.user_code), wsclient::md5_hex(a.password));
        ASSERT_TRUE(group::group_login(config().get("workserver_id", ""), a.division, "dn",
                                       config().get("user_id", ""), gbk(a.user_code),
                                       gbk(a.user_name)));
        std::string ctime;
        ASSERT_EQ(group::createGroup("files", &group_id, &ctime), 0);
        files = fs::path(dir) / "files";
        fs::create_directories(files);
    }
    void TearDown() override {
        // The group side is taken down before the shell environment, the reverse of SetUp.
        group::destroy_pool();
        group::reset_state();
        ShellEnv::TearDown();
    }
    // Shares a path as the page's upload task does; the task's last text.
    std::string share(const fs::path& p) {
        auto task = tasks.add(shell::GroupFileTask::Direction::upload, p.filename().string());
        EXPECT_EQ(group::shareGroupFile(group_id, p.string(), shell::group_task_progress,
                                        reinterpret_cast<intptr_t>(task.get())),
                  0);
        // Removing the task from the list does not end it: the local handle still owns it, so its
        // text can be read afterwards.
        tasks.remove(task.get());
        return task->progress_text();
    }
    std::vector<std::unique_ptr<group::GroupFile>> shares() {
        group::RecordList* list = nullptr;
        EXPECT_EQ(group::loadGroupFile(group_id, &list), 0);
        std::vector<std::unique_ptr<group::GroupFile>> out;
        // Taken by reference so that null is written back into the list. Each record then belongs
        // to its unique_ptr alone, and deleting the list below does not reach it.
        for (auto*& r : *list)
            out.emplace_back(dynamic_cast<group::GroupFile*>(std::exchange(r, nullptr)));
        delete list;
        return out;
    }

    // Declared before group_peer because the group server is started from it; members are built in
    // this order and destroyed in reverse.
    qztest::Network net = qztest::start_network();
    std::unique_ptr<qztest::Peer> group_peer = qztest::start_group_server(net);
    int group_id = -1;
    fs::path files;
    shell::GroupFileTasks tasks;
};

TEST_F(GroupFilesShared, OnlyFilesBelowTheLimitThatExistAndOpenMayBeShared) {
    // Sparse files: the limit itself is refused, one byte less goes.
    for (uint64_t size : {4294967295ull, 4294967294ull}) {
        fs::path p = files / ("big" + std::to_string(size));
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    EXPECT_FALSE(shell::check_group_upload(files / "big4294967295"));
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("文件大小超过最大限度，请重新发送！"));
    EXPECT_EQ(prompts.boxes()[0].caption, gbk("错误"));
    // One byte below the limit passes without a box, so the next refusal is only the second one
    // recorded.
    EXPECT_TRUE(shell::check_group_upload(files / "big4294967294"));
    EXPECT_FALSE(shell::check_group_upload(files / "none.doc"));
    EXPECT_EQ(prompts.boxes().back().text, (files / "none.doc").string() + gbk(" 文件不存在！"));
    EXPECT_TRUE(shell::check_group_upload(files)) << "folders have no limit";
    EXPECT_EQ(prompts.boxes().size(), 2u);
}

TEST_F(GroupFilesShared, ThreePastedFilesUploadAndADownloadBesideTwoNamesakesTakesTheThird) {
    for (const char* name : {"report.doc", "b.txt", "c.txt"}) {
        // Each file is filled with the first letter of its own name, so the downloaded content
        // shows which share it came from.
        write_file(files / name, std::string(50000, name[0]));
        ASSERT_TRUE(shell::check_group_upload(files / name));
        EXPECT_EQ(share(files / name), "100%");
    }
    auto list = shares();
    ASSERT_EQ(list.size(), 3u);
    const group::GroupFile* report = nullptr;
    for (auto& f : list)
        if (f->file_name == "report.doc") report = f.get();
    ASSERT_TRUE(report);

    fs::path into = fs::path(dir) / "into";
    fs::create_directories(into);
    write_file(into / "report.doc", "mine");
    write_file(into / "report(1).doc", "mine too");
    // Answering no, which is also the box's default, gives no target and the download does not
    // start.
    prompts.answer_next(platform::Answer::no);
    EXPECT_FALSE(shell::group_download_target(into, *report));
    EXPECT_EQ(prompts.boxes().back().text, gbk("此文件夹 report.doc 已存在，是否继续？"));
    EXPECT_EQ(prompts.boxes().back().default_answer, platform::Answer::no);
    prompts.answer_next(platform::Answer::yes);
    auto target = shell::group_download_target(into, *report);
    ASSERT_TRUE(target);
    // The plain name and number 1 are both taken in the folder, so the first free name is number
    // 2.
    EXPECT_EQ(target->filename(), "report(2).doc");
    auto task =
        tasks.add(shell::GroupFileTask::Direction::download, "report.doc", report->groupfile_id);
    ASSERT_EQ(group::downloadGroupFile(*report, into.string() + "/", target->string(),
                                       shell::group_task_progress,
                                       reinterpret_cast<intptr_t>(task.get())),
              0);
    EXPECT_EQ(read_file(*target), std::string(50000, 'r'));
    // The earlier file of the same name keeps its content.
    EXPECT_EQ(read_file(into / "report.doc"), "mine");

    // A name from the server that is not one plain component starts nothing.
    group::GroupFile sneaky = *report;
    sneaky.file_name = "../report.doc";
    EXPECT_FALSE(shell::group_download_target(into, sneaky));
}

TEST_F(GroupFilesShared, ADeletionNoticeStopsTheRunningDownloadAndNothingIsLeft) {
    // 3 MiB arrive in many pieces, so a download that ignored the stop would report far more often
    // than the bounds below allow.
    write_file(files / "large.bin", std::string(3 << 20, 'x'));
    share(files / "large.bin");
    auto list = shares();
    ASSERT_EQ(list.size(), 1u);
    fs::path into = fs::path(dir) / "into";
    fs::create_directories(into);
    auto task =
        tasks.add(shell::GroupFileTask::Direction::download, "large.bin", list[0]->groupfile_id);
    int reports = 0;
    // The deletion notice of this file arrives while the first pieces come in.
    task->report = [&](const std::string&) {
        // The stop is called directly from inside the second report in place of a real notice, so
        // it lands while the transfer is running. The equality makes it happen once.
        if (++reports == 2) tasks.stop_file(list[0]->groupfile_id);
    };
    // A stopped download must return an error code, so that the caller does not take it for a
    // finished one.
    EXPECT_NE(group::downloadGroupFile(*list[0], into.string() + "/", (into / "large.bin").string(),
                                       shell::group_task_progress,
                                       reinterpret_cast<intptr_t>(task.get())),
              0);
    // It stops at the report the notice came with (an end report may follow), not dozens on.
    EXPECT_GE(reports, 2);
    EXPECT_LE(reports, 3);
    EXPECT_TRUE(names_in(into).empty()) << "no partial file, under any name";
}

// Names travel as GBK and live on disk as UTF-8: a Chinese file and a Chinese folder with
// Chinese names inside come back under their own names, beside a UTF-8 namesake too; a name
// GBK cannot hold is refused going out, and one that is no GBK coming in.
TEST_F(GroupFilesShared, ChineseNamesLandUnderTheirOwnNamesAndNamesGbkCannotHoldAreRefused) {
    write_file(files / "预算报表.txt", "一季度预算");
    fs::create_directories(files / "报表资料" / "二月");
    write_file(files / "报表资料" / "一月.txt", "一月的数");
    write_file(files / "报表资料" / "二月" / "汇总.xls", std::string(70000, 'h'));
    ASSERT_TRUE(shell::check_group_upload(files / "预算报表.txt"));
    EXPECT_EQ(share(files / "预算报表.txt"), "100%");
    EXPECT_EQ(share(files / "报表资料"), "100%");
    auto list = shares();
    ASSERT_EQ(list.size(), 2u);
    const group::GroupFile* file = nullptr;
    const group::GroupFile* folder = nullptr;
    for (auto& f : list) (f->file_type != 0 ? folder : file) = f.get();
    ASSERT_TRUE(file && folder);
    EXPECT_EQ(file->file_name, gbk("预算报表.txt"));
    EXPECT_EQ(folder->file_name, gbk("报表资料"));

    fs::path into = fs::path(dir) / "收到";
    fs::create_directories(into);
    auto fetch = [&](const group::GroupFile& f, const fs::path& target) {
        auto task =
            tasks.add(shell::GroupFileTask::Direction::download, f.file_name, f.groupfile_id);
        int r = group::downloadGroupFile(f, into.string() + "/", target.string(),
                                         shell::group_task_progress,
                                         reinterpret_cast<intptr_t>(task.get()));
        tasks.remove(task.get());
        return r;
    };
    auto target = shell::group_download_target(into, *file);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, into / "预算报表.txt");
    ASSERT_EQ(fetch(*file, *target), 0);
    EXPECT_EQ(read_file(into / "预算报表.txt"), "一季度预算");
    EXPECT_EQ(wsclient::md5_hex(read_file(into / "预算报表.txt")), file->file_md5);

    target = shell::group_download_target(into, *folder);
    ASSERT_TRUE(target);
    ASSERT_EQ(fetch(*folder, *target), 0);
    EXPECT_EQ(names_in(into), (std::vector<std::string>{"报表资料", "预算报表.txt"}));
    EXPECT_EQ(names_in(into / "报表资料"), (std::vector<std::string>{"一月.txt", "二月"}));
    EXPECT_EQ(read_file(into / "报表资料" / "一月.txt"), "一月的数");
    EXPECT_EQ(read_file(into / "报表资料" / "二月" / "汇总.xls"), std::string(70000, 'h'));

    // The UTF-8 namesake on disk is seen: the person is asked, and a yes takes a free name.
    const std::size_t boxes = prompts.boxes().size();
    prompts.answer_next(platform::Answer::yes);
    target = shell::group_download_target(into, *file);
    ASSERT_EQ(prompts.boxes().size(), boxes + 1);
    EXPECT_EQ(prompts.boxes().back().text, gbk("此文件夹 预算报表.txt 已存在，是否继续？"));
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, into / "预算报表(1).txt");
    prompts.answer_next(platform::Answer::yes);
    target = shell::group_download_target(into, *folder);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, into / "报表资料(1)");

    // Coming in: bytes that are no GBK start nothing and say so.
    group::GroupFile broken = *file;
    broken.file_name = "\xff\xfe.txt";
    EXPECT_FALSE(shell::group_download_target(into, broken));
    EXPECT_EQ(prompts.boxes().back().text, gbk("文件名无法转换，不能下载！"));
    EXPECT_EQ(prompts.boxes().back().caption, gbk("错误"));

    // Going out: the texts name the path readably; a name GBK cannot hold is refused.
    EXPECT_FALSE(shell::check_group_upload(files / "没有的.doc"));
    EXPECT_EQ(prompts.boxes().back().text, gbk((files / "没有的.doc").string() + " 文件不存在！"));
    write_file(files / "报表🙂.txt", "x");
    EXPECT_FALSE(shell::check_group_upload(files / "报表🙂.txt"));
    EXPECT_EQ(prompts.boxes().back().text, gbk("文件名含有无法转换为GBK的字符: 报表<U+1F642>.txt"));
    EXPECT_EQ(prompts.boxes().back().caption, gbk("错误"));
    EXPECT_EQ(shares().size(), 2u) << "nothing went out";
}

TEST(GroupFileRules, TheTaskListTakesRoomOnlyFromAListTallerThan396) {
    struct {
        int height;
        bool shown;
        int room;
    } cases[] = {{508, true, 115}, {397, true, 115}, {396, true, 0},
                 {300, true, 0},   {508, false, 0},  {700, false, 0}};
    for (auto& c : cases)
        EXPECT_EQ(shell::group_task_room(c.height, c.shown), c.room) << c.height << c.shown;
}
