// The shared-files page on the real servers: files pasted, refused, downloaded beside their
// namesakes, stopped by a deletion notice, deleted, and copied out through temporary folders.
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <thread>

#include "group_page_env.h"
#include "platform/qt/qt_prompts.h"
#include "sdk/qzmodule.h"
#include "ui/groups/group_files_page.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

using platform::gbk;
namespace fs = std::filesystem;

namespace {

// The entries in menu order with their & marks, so one comparison checks what is there, what is
// absent and the order.
QStringList menu_texts(QMenu* m) {
    QStringList t;
    for (QAction* a : m->actions()) t << a->text();
    return t;
}

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
    // Binary mode makes the size on disk exactly the size asked for, which the size column and the
    // download checks rely on. The unnamed stream closes with the statement, before the file is
    // used.
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The stream-buffer iterators take every byte, white space included. A file that cannot be
    // opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The data holds file URLs alone, while that of copy_selected() also carries _QZDROPFILE_CB_FMT;
// that is the difference between the accepted and the refused paste below. The caller owns the
// returned object.
QMimeData* files_from_file_manager(const std::vector<fs::path>& paths) {
    auto* d = new QMimeData;
    QList<QUrl> urls;
    for (auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    d->setUrls(urls);
    return d;
}

// The group server's deletion notice of a shared file, as the chat window hands it on.
std::unique_ptr<platform::Payload> deletion_notice(int group_id, int32_t groupfile_id) {
    std::string b{0, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};  // an empty notice, then the file
    for (int s = 24; s >= 0; s -= 8) b += char((groupfile_id >> s) & 0xff);
    shell::GroupPush p;
    p.group_id = group_id;
    p.flag = shell::push_event;
    p.msg = b;
    return std::make_unique<ui::GroupPushPayload>(std::move(p));
}

}  // namespace

class GroupFilesPageNet : public uitest::GroupPageEnv {
  protected:
    void SetUp() override {
        GroupPageEnv::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // source folder.
        ASSERT_EQ(::mkdir((dir + "/local").c_str(), 0700), 0);
        local = dir + "/local";
    }
    // Makes the named file the only selected one, since the page's commands work on the selection,
    // and returns the file id kept in the row's user data. A name not in the list gives -1 and
    // leaves nothing selected.
    int select(ui::GroupFilesPage& page, const std::string& name) {
        auto* list = page.files_view();
        list->clearSelection();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(0) == ui::shown(name)) {
                list->setCurrentItem(list->topLevelItem(i));
                return list->topLevelItem(i)->data(0, Qt::UserRole).toInt();
            }
        return -1;
    }
    fs::path local;
    platform::RecordingTarget chat;
};

TEST_F(GroupFilesPageNet, PastedFilesUploadAndDownloadsFollowTheNameAndDeletionRules) {
    std::string session;
    login_session("zhangsan", &session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("共享"), &id, &ctime), 0);
    become(session, nullptr);
    ui::GroupFilesPage page({id, gbk("共享"), "", ctime, shell::role_owner}, &chat);
    to_page = &page.messages();
    page.show();
    ASSERT_TRUE(uitest::wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));
    EXPECT_FALSE(page.tasks_view()->isVisible());
    EXPECT_EQ(menu_texts(page.context_menu()),
              (QStringList{QStringLiteral("上传(&U)"), QStringLiteral("刷新(&R)")}));

    // A file of 4 294 967 295 bytes (sparse) is refused before any task starts.
    {
        std::ofstream big(local / "big.iso", std::ios::binary);
        big.seekp(4294967294LL);
        big.put('\0');
    }
    EXPECT_FALSE(page.upload(local / "big.iso"));
    EXPECT_EQ(prompts.boxes().back().text, gbk("文件大小超过最大限度，请重新发送！"));
    EXPECT_EQ(prompts.boxes().back().caption, gbk("错误"));
    EXPECT_EQ(page.tasks_view()->topLevelItemCount(), 0);
    fs::remove(local / "big.iso");

    // Three files pasted from a file manager: three tasks, the list shown with the first.
    write_file(local / "report.doc", 3000, 'r');
    write_file(local / "plan.xls", 100);
    write_file(local / "large.bin", 24 << 20, 'l');
    std::unique_ptr<QMimeData> pasted(
        files_from_file_manager({local / "report.doc", local / "plan.xls", local / "large.bin"}));
    ASSERT_TRUE(page.paste(pasted.get()));
    EXPECT_EQ(page.tasks_view()->topLevelItemCount(), 3);
    EXPECT_TRUE(page.tasks_view()->isVisible());
    uitest::wait_until(
        [&] {
            auto* t = page.tasks_view();
            return t->topLevelItemCount() > 0 &&
                   !t->topLevelItem(t->topLevelItemCount() - 1)->text(1).isEmpty() &&
                   page.files().size() >= 2;
        },
        5000);
    uitest::save_screenshot(&page, "group_files_page.png");
    ASSERT_TRUE(uitest::wait_until(
        [&] { return page.files().size() == 3 && page.active_transfers() == 0; }, 60000));
    ASSERT_TRUE(uitest::wait_until([&] { return page.tasks_view()->topLevelItemCount() == 0; }));
    EXPECT_FALSE(page.tasks_view()->isVisible());
    ASSERT_EQ(page.files_view()->topLevelItemCount(), 3);
    select(page, "report.doc");
    EXPECT_EQ(page.files_view()->currentItem()->text(1), QStringLiteral("2.93 KB"));
    EXPECT_EQ(menu_texts(page.context_menu()),
              (QStringList{QStringLiteral("上传(&U)"), QStringLiteral("下载(&O)"),
                           QStringLiteral("删除(&D)"), QStringLiteral("刷新(&R)")}));

    // Beside report.doc and report(1).doc the download becomes report(2).doc.
    const fs::path into = dir + "/into";
    fs::create_directories(into);
    write_file(into / "report.doc", 1);
    write_file(into / "report(1).doc", 1);
    select(page, "report.doc");
    prompts.choose_next(into.string());
    prompts.answer_next(platform::Answer::yes);
    page.run_command(ui::GroupFilesPage::cmd_download);
    EXPECT_EQ(prompts.boxes().back().text, gbk("此文件夹 report.doc 已存在，是否继续？"));
    ASSERT_TRUE(uitest::wait_until([&] { return page.active_transfers() == 0; }));
    EXPECT_EQ(read_file(into / "report(2).doc"), std::string(3000, 'r'));
    // The finished download reaches the chat window through the page's own messages.
    std::vector<platform::RecordingTarget::Received> told;
    ASSERT_TRUE(uitest::wait_until([&] {
        for (auto& r : chat.take()) told.push_back(std::move(r));
        return !told.empty();
    }));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].msg, platform::msg_group_download_done);
    auto* done = dynamic_cast<ui::GroupDownloadPayload*>(told[0].payload.get());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value.path, into / "report(2).doc");
    EXPECT_EQ(read_file(into / "report.doc"), "x");

    // A deletion notice stops the running download of that file: nothing is left that looks
    // whole, and the chat window hears of no finished download.
    fs::create_directories(local / "out");
    const int32_t large = select(page, "large.bin");
    ASSERT_TRUE(page.download_to(local.string() + "/out"));
    page.messages().post(platform::msg_group_notification, deletion_notice(id, large));
    ASSERT_TRUE(uitest::wait_until([&] { return page.active_transfers() == 0; }, 60000));
    EXPECT_TRUE(fs::is_empty(local / "out")) << "no partial file is left";
    EXPECT_TRUE(chat.take().empty());
    EXPECT_EQ(page.files().size(), 2u);

    // Copied out: each file lands in a fresh private temporary folder when the list is asked.
    select(page, "plan.xls");
    std::unique_ptr<QMimeData> copied(page.copy_selected());
    EXPECT_TRUE(copied->hasFormat(QStringLiteral("_QZDROPFILE_CB_FMT")));
    EXPECT_EQ(copied->data(QStringLiteral("Preferred DropEffect")),
              QByteArray("\x02\x00\x00\x00", 4));
    EXPECT_FALSE(page.paste(copied.get())) << "the group's own files are not shared again";
    QList<QUrl> urls = copied->urls();
    ASSERT_EQ(urls.size(), 1);
    const fs::path out = urls[0].toLocalFile().toStdString();
    EXPECT_EQ(out.filename(), "plan.xls");
    EXPECT_EQ(out.parent_path().filename().string().substr(0, 3), "wdf");
    EXPECT_EQ(read_file(out), std::string(100, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(out.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(out.parent_path());

    // Deleting asks first; the rows go with the server's notice.
    select(page, "plan.xls");
    prompts.answer_next(platform::Answer::ok);
    page.run_command(ui::GroupFilesPage::cmd_delete);
    EXPECT_EQ(prompts.boxes().back().text, gbk("是否删除选中的文件？"));
    ASSERT_TRUE(uitest::wait_until([&] { return page.files().size() == 1; }));

    // A member who does not administer the group may only download and refresh.
    ui::GroupFilesPage theirs({id, gbk("共享"), "", ctime, shell::role_member}, &chat);
    ASSERT_TRUE(
        uitest::wait_until([&] { return theirs.view() == ui::GroupFilesPage::shown_list; }));
    EXPECT_EQ(menu_texts(theirs.context_menu()), QStringList{QStringLiteral("刷新(&R)")});
    std::unique_ptr<QMimeData> again(files_from_file_manager({local / "plan.xls"}));
    EXPECT_FALSE(theirs.paste(again.get()));
}

// Chinese names on the page: the task row, the download's path told to the chat window, and
// a copy out whose temporary file and URL carry the name as it is on disk.
TEST_F(GroupFilesPageNet, ChineseNamesShowInTheTaskRowAndLandUnderTheirOwnNames) {
    std::string session;
    login_session("zhangsan", &session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("共享"), &id, &ctime), 0);
    become(session, nullptr);
    ui::GroupFilesPage page({id, gbk("共享"), "", ctime, shell::role_owner}, &chat);
    to_page = &page.messages();
    ASSERT_TRUE(uitest::wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));

    write_file(local / "预算报表.txt", 2000, 'y');
    ASSERT_TRUE(page.upload(local / "预算报表.txt"));
    ASSERT_EQ(page.tasks_view()->topLevelItemCount(), 1);
    EXPECT_EQ(page.tasks_view()->topLevelItem(0)->text(0), QStringLiteral("预算报表.txt"));
    ASSERT_TRUE(uitest::wait_until(
        [&] { return page.files().size() == 1 && page.active_transfers() == 0; }, 60000));
    EXPECT_EQ(page.files_view()->topLevelItem(0)->text(0), QStringLiteral("预算报表.txt"));
    // At the page's own size every column shows whole and nothing scrolls sideways.
    page.show();
    QCoreApplication::processEvents();
    auto* files = page.files_view();
    EXPECT_FALSE(files->horizontalScrollBar()->isVisible());
    for (int c = 0; c < 3; ++c)
        EXPECT_GE(files->columnWidth(c),
                  files->fontMetrics().horizontalAdvance(files->topLevelItem(0)->text(c)))
            << c;
    EXPECT_EQ(files->topLevelItem(0)->textAlignment(1) & Qt::AlignRight, Qt::AlignRight);

    const fs::path into = dir + "/收到";
    fs::create_directories(into);
    select(page, gbk("预算报表.txt"));
    prompts.choose_next(into.string());
    page.run_command(ui::GroupFilesPage::cmd_download);
    ASSERT_TRUE(uitest::wait_until([&] { return page.active_transfers() == 0; }));
    EXPECT_EQ(read_file(into / "预算报表.txt"), std::string(2000, 'y'));
    std::vector<platform::RecordingTarget::Received> told;
    ASSERT_TRUE(uitest::wait_until([&] {
        for (auto& r : chat.take()) told.push_back(std::move(r));
        return !told.empty();
    }));
    auto* done = dynamic_cast<ui::GroupDownloadPayload*>(told[0].payload.get());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value.path, into / "预算报表.txt");

    select(page, gbk("预算报表.txt"));
    std::unique_ptr<QMimeData> copied(page.copy_selected());
    QList<QUrl> urls = copied->urls();
    ASSERT_EQ(urls.size(), 1);
    const fs::path out = urls[0].toLocalFile().toStdString();
    EXPECT_EQ(out.filename(), "预算报表.txt");
    EXPECT_EQ(read_file(out), std::string(2000, 'y'));
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1)
        << "nothing else, under any name, beside it";
    // The receiver done with the data, its temporary folder goes.
    copied.reset();
    EXPECT_FALSE(fs::exists(out.parent_path()));
    EXPECT_EQ(page.copy_folders(), 0u);
    // Every finished transfer's thread is joined without waiting for the page to close.
    EXPECT_TRUE(uitest::wait_until([&] { return page.worker_threads() == 0; }));

    // Data still held when its page closes: the folder goes with the page.
    fs::path kept;
    {
        ui::GroupFilesPage second({id, gbk("共享"), "", ctime, shell::role_owner}, &chat);
        ASSERT_TRUE(
            uitest::wait_until([&] { return second.view() == ui::GroupFilesPage::shown_list; }));
        select(second, gbk("预算报表.txt"));
        copied.reset(second.copy_selected());
        ASSERT_EQ(copied->urls().size(), 1);
        kept = copied->urls()[0].toLocalFile().toStdString();
        EXPECT_TRUE(fs::exists(kept));
    }
    EXPECT_FALSE(fs::exists(kept.parent_path()));
    copied.reset();
}

namespace {
// A download service whose file arrives and whose report 0x8000A then fails (-1): it writes
// what it was given to the target.
std::string arriving;
int32_t arrives_report_fails(const qz_record*, const char*, const char* target, qz_progress_fn,
                             intptr_t) {
    std::ofstream(target, std::ios::binary) << arriving;
    return -1;
}
}  // namespace

// The report after a download is bookkeeping: a file that came whole (its digest the share's)
// is kept and the failed report said; one that did not is removed and nothing is told.
TEST_F(GroupFilesPageNet, AWholeDownloadIsKeptWhenOnlyItsReportFailed) {
    std::string session;
    login_session("zhangsan", &session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("共享"), &id, &ctime), 0);
    become(session, nullptr);
    ui::GroupFilesPage page({id, gbk("共享"), "", ctime, shell::role_owner}, &chat);
    to_page = &page.messages();
    ASSERT_TRUE(uitest::wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));
    write_file(local / "预算报表.txt", 3000, 'z');
    ASSERT_TRUE(page.upload(local / "预算报表.txt"));
    ASSERT_TRUE(uitest::wait_until(
        [&] { return page.files().size() == 1 && page.active_transfers() == 0; }, 60000));

    wsclient::install_service<QZ_SLOT_DOWNLOAD_GROUP_FILE>(arrives_report_fails);
    const fs::path into = dir + "/收到";
    fs::create_directories(into);
    for (bool whole : {true, false}) {
        arriving = whole ? std::string(3000, 'z') : std::string(3000, 'q');
        fs::remove_all(into / "预算报表.txt");
        const std::size_t boxes = prompts.boxes().size();
        select(page, gbk("预算报表.txt"));
        ASSERT_TRUE(page.download_to(into));
        ASSERT_TRUE(uitest::wait_until([&] { return page.active_transfers() == 0; }));
        // The worker posted all it tells before it counted itself out.
        QCoreApplication::processEvents();
        std::vector<platform::RecordingTarget::Received> told = chat.take();
        EXPECT_EQ(fs::exists(into / "预算报表.txt"), whole) << whole;
        ASSERT_EQ(told.size(), whole ? 1u : 0u);
        if (!whole) continue;
        auto* done = dynamic_cast<ui::GroupDownloadPayload*>(told[0].payload.get());
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->value.reported);
        ASSERT_EQ(prompts.boxes().size(), boxes + 1);
        EXPECT_EQ(prompts.boxes().back().text, gbk("文件已下载，但向群服务器报告下载失败！"));
    }
    group::install_services();
}

// Loads that overlap: the answer of an earlier one is dropped, the latest one decides.
TEST_F(GroupFilesPageNet, OnlyTheLatestLoadsAnswerIsShown) {
    std::string session;
    login_session("zhangsan", &session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("共享"), &id, &ctime), 0);
    become(session, nullptr);
    ui::GroupFilesPage page({id, gbk("共享"), "", ctime, shell::role_owner}, &chat);
    ASSERT_TRUE(uitest::wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));
    page.load();
    page.messages().send(platform::msg_group_files_loaded,
                         std::make_unique<ui::LoadAnswer>(nullptr, 1), -1);
    EXPECT_EQ(page.view(), ui::GroupFilesPage::loading) << "the first load's late failure";
    ASSERT_TRUE(uitest::wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));
}

namespace {

// Event 6 of a shared file, written out from the protocol.
std::string shared_event(int32_t groupfile_id, const std::string& name) {
    auto i32 = [](int32_t v) {
        std::string b;
        for (int s = 24; s >= 0; s -= 8) b += char((uint32_t(v) >> s) & 0xff);
        return b;
    };
    auto text = [&](const std::string& t) { return i32(int32_t(t.size())) + t; };
    return std::string("\0\1\0\6", 4) + i32(2) + text("ok") + i32(groupfile_id) + i32(1) +
           i32(500 + groupfile_id) + text(name) + text("100") + i32(0) +
           text("0123456789abcdef0123456789abcdef");
}

// A download that runs until it is told to stop, and how many are running.
std::atomic<int> running_downloads{0};
int32_t runs_until_stopped(const qz_record*, const char*, const char*, qz_progress_fn cb,
                           intptr_t user) {
    ++running_downloads;
    cb(0, 100, "", user);
    while (cb(1, 0, "", user) != 0) std::this_thread::yield();
    --running_downloads;
    return -1;
}
int32_t delete_fails(int32_t, const qz_record_list*, qz_progress_fn, intptr_t) {
    return -1;
}

}  // namespace

// The page's keys, clicks and menu commands without a group server: rows come from event 6
// pushes, transfers from stand-in services.
class GroupFilesPageOffline : public uitest::UiEnv {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        group::install_services();
        group::reset_state();
        config().set("groupserver_ip", "127.0.0.1");
        config().set("groupserver_port", "1");
        wsclient::install_service<QZ_SLOT_DOWNLOAD_GROUP_FILE>(runs_until_stopped);
        wsclient::install_service<QZ_SLOT_DELETE_GROUP_FILES>(delete_fails);
        page = std::make_unique<ui::GroupFilesPage>(
            shell::GroupEntry{5, gbk("共享"), "", "", shell::role_owner}, nullptr);
        ASSERT_TRUE(uitest::wait_until([&] { return page->view() == ui::GroupFilesPage::failed; }));
        for (int i = 0; i < 2; ++i) share(40, gbk("预算报表.txt"));  // the same share twice
        share(41, gbk("报表资料.doc"));
    }
    void TearDown() override {
        page.reset();
        ASSERT_TRUE(uitest::wait_until([] { return running_downloads.load() == 0; }));
        group::install_services();
        group::destroy_pool();
        group::reset_state();
        UiEnv::TearDown();
    }
    void share(int32_t id, const std::string& name) {
        shell::GroupPush p;
        p.group_id = 5;
        p.flag = shell::push_event;
        p.msg = shared_event(id, name);
        page->messages().send(platform::msg_group_notification,
                              std::make_unique<ui::GroupPushPayload>(std::move(p)));
    }
    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, m);
        QApplication::sendEvent(page->files_view(), &press);
    }
    void select_first() {
        page->files_view()->clearSelection();
        page->files_view()->setCurrentItem(page->files_view()->topLevelItem(0));
        page->files_view()->topLevelItem(0)->setSelected(true);
    }
    std::unique_ptr<ui::GroupFilesPage> page;
};

TEST_F(GroupFilesPageOffline, KeysClicksAndCommandsReachTheirActions) {
    ASSERT_EQ(page->files_view()->topLevelItemCount(), 2) << "a share already listed is not again";
    ASSERT_EQ(page->files().size(), 2u);

    select_first();
    key(Qt::Key_C, Qt::ControlModifier);
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->hasFormat(QString::fromLatin1(ui::GroupFilesPage::private_format)));

    auto* outside = new QMimeData;
    outside->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir + "/没有的.doc"))});
    QApplication::clipboard()->setMimeData(outside);
    key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(prompts.boxes().back().text, gbk(dir + "/没有的.doc 文件不存在！"));

    // Delete asks, and the service's -1 is said.
    select_first();
    prompts.answer_next(platform::Answer::ok);
    key(Qt::Key_Delete);
    ASSERT_GE(prompts.boxes().size(), 2u);
    EXPECT_EQ(prompts.boxes()[prompts.boxes().size() - 2].text, gbk("是否删除选中的文件？"));
    EXPECT_EQ(prompts.boxes().back().text, gbk("删除群文件失败！"));

    // A double click downloads; "取消" on its row stops it.
    select_first();
    prompts.choose_next(dir);
    emit page->files_view()->itemDoubleClicked(page->files_view()->topLevelItem(0), 0);
    ASSERT_EQ(page->tasks_view()->topLevelItemCount(), 1);
    ASSERT_TRUE(uitest::wait_until([] { return running_downloads.load() == 1; }));
    page->tasks_view()->setCurrentItem(page->tasks_view()->topLevelItem(0));
    QMenu* menu = page->task_menu();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("取消(&S)"));
    menu->actions()[0]->trigger();
    ASSERT_TRUE(uitest::wait_until([] { return running_downloads.load() == 0; }));
    ASSERT_TRUE(uitest::wait_until([&] { return page->tasks_view()->topLevelItemCount() == 0; }));

    // Closing the page stops what still runs.
    select_first();
    prompts.choose_next(dir);
    page->run_command(ui::GroupFilesPage::cmd_download);
    ASSERT_TRUE(uitest::wait_until([] { return running_downloads.load() == 1; }));
    page.reset();
    EXPECT_TRUE(uitest::wait_until([] { return running_downloads.load() == 0; }));
}

TEST_F(GroupFilesPageOffline, ADropListAskedAgainWhileItIsMadeGivesNothing) {
    select_first();
    std::unique_ptr<QMimeData> copied(page->copy_selected());
    QList<QUrl> inner{QUrl(QStringLiteral("file:///marker"))};
    bool at_once = false;
    // Asked again from inside the first list's wait: the second answer is empty and comes at
    // once, not after the page stops the first list's downloads.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] { page->stop_work(); });
        inner = page->drop_list(page->files());
        at_once = !page->going();
    });
    copied->urls();
    EXPECT_TRUE(inner.isEmpty());
    EXPECT_TRUE(at_once);
}

namespace {
std::vector<std::string> shared_paths;
int32_t records_share(int32_t, const char* path, qz_progress_fn, intptr_t) {
    shared_paths.push_back(path);
    return 0;
}
}  // namespace

// The "上传" command's chooser takes a folder as well as a file.
TEST_F(GroupFilesPageOffline, TheUploadChooserTakesAFolderOrAFile) {
    wsclient::install_service<QZ_SLOT_SHARE_GROUP_FILE>(records_share);
    shared_paths.clear();
    const fs::path folder = fs::path(dir) / "报表资料";
    fs::create_directories(folder);
    write_file(fs::path(dir) / "预算报表.txt", 10);
    platform::qt::QtPrompts real;
    platform::install_prompts(&real);
    for (const fs::path& chosen : {folder, fs::path(dir) / "预算报表.txt"}) {
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(d) << "a chooser is open";
            EXPECT_FALSE(d->testOption(QFileDialog::ShowDirsOnly));
            d->selectFile(QString::fromStdString(chosen.string()));
            // As a click in the list makes it the current entry.
            emit d->currentChanged(QString::fromStdString(chosen.string()));
            static_cast<QDialog*>(d)->accept();
        });
        page->run_command(ui::GroupFilesPage::cmd_upload);
    }
    platform::install_prompts(&prompts);
    ASSERT_TRUE(uitest::wait_until([&] { return page->active_transfers() == 0; }));
    EXPECT_EQ(shared_paths, (std::vector<std::string>{folder.string(),
                                                      (fs::path(dir) / "预算报表.txt").string()}));
}
