// Group windows that go while their own modal calls and transfers are open. The real prompts
// run their nested loops; a push, a lost server or a rebuild removes the window meanwhile; the
// handler that opened the call comes back to a window still there and does nothing more, no
// thread is waited for, and the retired window is deleted once its work has ended.
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
// After the group client's headers, which it uses.
#include "../group/scripted_group.h"
#include "fake_modules.h"
#include "group/services.h"
#include "group_page_env.h"
#include "group_pushes.h"
#include "peers.h"
#include "platform/qt/qt_prompts.h"
#include "platform/qt/ui_thread.h"
#include "shell/modules/module_calls.h"
#include "shell/modules/module_host.h"
#include "transfer/services.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_files_page.h"
#include "ui/groups/group_list_panel.h"
#include "ui/retired.h"
#include "ui_env.h"

using platform::gbk;
using uitest::group_list;
using uitest::owned_group;
using uitest::shared_file;
using uitest::wait_until;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t group_id = 3;
const std::string me = "1001";  // the panel's user; pushes from "7" are someone else's

// Ends the test process when a wait never ends, instead of leaving it hanging.
class Watchdog {
  public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(30))
        : thread_([this, what, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "hang: %s did not end within %lld s\n", what,
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Once a modal call is open: during() runs inside its loop, then answer() closes it on a
// later turn of that loop.
void when_modal(std::function<void()> during, std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, during, answer, stage = 0]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (stage++ == 0) {
            during();
            return;
        }
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
}

void press(QWidget* modal, QMessageBox::StandardButton b) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_TRUE(box) << "a message box is open";
    box->button(b)->click();
}

void choose(QWidget* modal, const fs::path& path) {
    auto* d = qobject_cast<QFileDialog*>(modal);
    ASSERT_TRUE(d) << "a chooser is open";
    // Typed, as a person would: the chooser's list fills in the background.
    auto* typed = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(typed);
    typed->setText(QString::fromStdString(path.string()));
    static_cast<QDialog*>(d)->accept();
    EXPECT_FALSE(d->isVisible()) << "the chooser took " << path;
}

// What the group services were asked for.
std::atomic<int> shares{0}, downloads{0}, deletions{0};
int32_t count_share(int32_t, const char*, qz_progress_fn, intptr_t) {
    return ++shares, 0;
}
int32_t count_download(const qz_record*, const char*, const char*, qz_progress_fn, intptr_t) {
    return ++downloads, 0;
}
int32_t count_delete(int32_t, const qz_record_list*, qz_progress_fn, intptr_t) {
    return ++deletions, 0;
}
int32_t failed_send(int32_t, const char*, int32_t) {
    return -1;
}

// A panel with the real group windows, on the real message boxes and choosers.
class GroupWindowsGo : public uitest::UiEnv {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        platform::install_prompts(&qt_prompts);
        group::install_services();  // slot 111 frees the loaded lists
        shares = downloads = deletions = 0;
        ::mkdir((dir + "/local").c_str(), 0700);
        local = dir + "/local";
    }
    void TearDown() override {
        panel.reset();
        ui::end_retired(std::chrono::seconds(5));
        UiEnv::TearDown();
    }

  public:
    // The panel lists the group (its administrator is this user) and shows its window.
    void open_group() {
        ui::GroupListPanel::Parts parts;
        parts.modules = modules;
        parts.notice_window = [this] { return &notices; };
        parts.me = {1, "110000", 1001};
        panel = std::make_unique<ui::GroupListPanel>(std::move(parts));
        panel->messages().send(platform::msg_group_list_loaded,
                               group_list({owned_group(group_id, "预算科")}), 0);
        panel->group_tree()->setCurrentItem(panel->row(group_id));
        panel->run_command(shell::cmd_group_send);
        window = static_cast<ui::GroupChatWindow*>(panel->chat_window(group_id));
        ASSERT_TRUE(window);
        files = static_cast<ui::GroupFilesPage*>(window->page(ui::GroupChatWindow::files_page));
        ASSERT_TRUE(files);
    }
    // The page lists the shared file, selected.
    void list_file() {
        // The page's own load ends first (here without a group server: it fails).
        ASSERT_TRUE(wait_until([&] { return files->view() != ui::GroupFilesPage::loading; }));
        files->messages().send(platform::msg_group_files_loaded,
                               group_list({new group::GroupFile(shared_file())}), 0);
        ASSERT_EQ(files->files_view()->topLevelItemCount(), 1);
        files->files_view()->setCurrentItem(files->files_view()->topLevelItem(0));
    }
    void push(int number, const std::string& user_id) {
        panel->messages().send(platform::msg_group_notification,
                               uitest::group_push(group_id, shell::push_event,
                                                  uitest::group_event(number, "n"), user_id));
    }

    platform::qt::QtPrompts qt_prompts;
    qztest::FakeModules fake_modules;
    shell::ModuleCalls* modules = &fake_modules;
    platform::RecordingTarget notices;
    std::unique_ptr<ui::GroupListPanel> panel;
    ui::GroupChatWindow* window = nullptr;
    ui::GroupFilesPage* files = nullptr;
    fs::path local;
};

// One modal call of a group window or of the panel, and what removes the window while it is
// open.
struct ModalCase {
    const char* name;
    std::function<void(GroupWindowsGo&)> open;    // returns once the call is answered
    std::function<void(GroupWindowsGo&)> remove;  // runs inside its loop
    std::function<void(QWidget*, GroupWindowsGo&)> answer;
    std::function<void(GroupWindowsGo&)> check;  // afterwards
};

class ModalCalls : public GroupWindowsGo, public ::testing::WithParamInterface<ModalCase> {
  protected:
    void SetUp() override {
        GroupWindowsGo::SetUp();
        wsclient::install_service<106>(failed_send);
        wsclient::install_service<QZ_SLOT_SHARE_GROUP_FILE>(count_share);
        wsclient::install_service<QZ_SLOT_DOWNLOAD_GROUP_FILE>(count_download);
        wsclient::install_service<QZ_SLOT_DELETE_GROUP_FILES>(count_delete);
        std::ofstream(local / "账目.xls") << "x";
        std::ofstream(local / "report.doc") << "already here";
    }
};

void nothing_started(GroupWindowsGo&) {
    EXPECT_EQ(shares.load(), 0);
    EXPECT_EQ(downloads.load(), 0);
    EXPECT_EQ(deletions.load(), 0);
}

// The edit-group-data module: its dialog, then the new name it stored.
int32_t edit_in_dialog(intptr_t a, intptr_t) {
    QDialog d;
    d.setObjectName("edit_group_data");
    if (d.exec() != QDialog::Accepted) return 0;
    auto* r = reinterpret_cast<shell::GroupEditRequest*>(a);
    std::strcpy(r->name, gbk("决算科").c_str());
    r->result = 1;
    return 1;
}

// Named in the test's name instead.
void PrintTo(const ModalCase& c, std::ostream* os) {
    *os << c.name;
}

const ModalCase modal_cases[] = {
    {"SendFailureBoxWhileTheServerIsLost",
     [](GroupWindowsGo& t) {
         t.window->findChild<QTextEdit*>(QString::number(ui::ChatPane::input))
             ->setPlainText(QStringLiteral("明天对账"));
         t.window->findChild<QPushButton*>(QString::number(ui::ChatPane::send_button))->click();
     },
     [](GroupWindowsGo& t) { t.panel->messages().send(platform::msg_group_server_silent); },
     [](QWidget* m, GroupWindowsGo&) { press(m, QMessageBox::Ok); }, nothing_started},
    {"UploadChooserWhileTheGroupIsDissolved",
     [](GroupWindowsGo& t) { t.files->run_command(ui::GroupFilesPage::cmd_upload); },
     [](GroupWindowsGo& t) { t.push(shell::event_group_dissolved, "7"); },
     [](QWidget* m, GroupWindowsGo& t) { choose(m, t.local / "账目.xls"); }, nothing_started},
    {"DownloadChooserWhileILeaveTheGroup",
     [](GroupWindowsGo& t) {
         t.list_file();
         t.files->run_command(ui::GroupFilesPage::cmd_download);
     },
     [](GroupWindowsGo& t) { t.push(shell::event_member_left, me); },
     [](QWidget* m, GroupWindowsGo& t) { choose(m, t.local); }, nothing_started},
    {"DownloadNameQuestionWhileTheListIsRebuilt",
     [](GroupWindowsGo& t) {
         t.list_file();
         t.files->download_to(t.local);
     },
     [](GroupWindowsGo& t) {
         t.panel->messages().send(platform::msg_group_list_loaded,
                                  group_list({owned_group(group_id, "预算科")}), 0);
     },
     [](QWidget* m, GroupWindowsGo&) { press(m, QMessageBox::Yes); }, nothing_started},
    {"DeleteQuestionWhileIAmRemoved",
     [](GroupWindowsGo& t) {
         t.list_file();
         t.files->run_command(ui::GroupFilesPage::cmd_delete);
     },
     [](GroupWindowsGo& t) { t.push(shell::event_member_removed, me); },
     [](QWidget* m, GroupWindowsGo&) { press(m, QMessageBox::Ok); }, nothing_started},
    {"EditModuleDialogWhileTheGroupIsDissolved",
     [](GroupWindowsGo& t) {
         t.fake_modules.work[shell::module_edit_group_data] = edit_in_dialog;
         t.panel->group_tree()->setCurrentItem(t.panel->row(group_id));
         t.panel->run_command(shell::cmd_group_edit);
     },
     [](GroupWindowsGo& t) { t.push(shell::event_group_dissolved, "7"); },
     [](QWidget* m, GroupWindowsGo&) { qobject_cast<QDialog*>(m)->accept(); },
     [](GroupWindowsGo& t) {
         EXPECT_FALSE(t.panel->row(group_id));
         EXPECT_TRUE(t.panel->book().entries().empty());
     }},
    {"EditModuleDialogWhileTheListIsRebuilt",
     [](GroupWindowsGo& t) {
         t.fake_modules.work[shell::module_edit_group_data] = edit_in_dialog;
         t.panel->group_tree()->setCurrentItem(t.panel->row(group_id));
         t.panel->run_command(shell::cmd_group_edit);
     },
     [](GroupWindowsGo& t) {
         t.panel->messages().send(platform::msg_group_list_loaded,
                                  group_list({owned_group(group_id, "预算科")}), 0);
     },
     [](QWidget* m, GroupWindowsGo&) { qobject_cast<QDialog*>(m)->accept(); },
     [](GroupWindowsGo& t) {
         // The group is there again: what the module stored reaches its new record.
         ASSERT_TRUE(t.panel->row(group_id));
         EXPECT_EQ(t.panel->row(group_id)->text(0), QStringLiteral("决算科"));
         EXPECT_EQ(t.panel->book().find(group_id)->group_name, gbk("决算科"));
     }},
};

}  // namespace

TEST_P(ModalCalls, TheWindowLeavesAtOnceAndIsDeletedAfterTheCallReturns) {
    const ModalCase& c = GetParam();
    open_group();
    Watchdog dog(c.name);
    bool removed = false;
    QPointer<QWidget> kept(window);
    when_modal(
        [&] {
            c.remove(*this);
            removed = true;
            EXPECT_FALSE(panel->chat_window(group_id)) << "out of the panel at once";
            EXPECT_TRUE(kept && !kept->isVisible()) << "hidden, kept while the call is open";
        },
        [&](QWidget* m) { c.answer(m, *this); });
    c.open(*this);
    ASSERT_TRUE(removed) << "the modal call was open";
    c.check(*this);
    // Deleted once the call has returned; nothing else is left open.
    EXPECT_TRUE(wait_until([] { return ui::retired_windows() == 0; }, 5000));
    EXPECT_FALSE(QApplication::activeModalWidget());
}

INSTANTIATE_TEST_SUITE_P(GroupWindows, ModalCalls, ::testing::ValuesIn(modal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The group server's side of a transfer that never answers: its tables are refused, the
// share request is held until the test ends.
class HeldShares {
  public:
    HeldShares()
        : server_([this](const grouptest::Request& r) -> grouptest::Answer {
              if (r.code == group::code::table)
                  return [](qzrt::IStreamWriter& w) {
                      w.write_int(1);
                      w.write_string("refused");
                  };
              std::unique_lock lock(mutex_);
              held_ = true;
              released_cv_.notify_all();
              released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
              return nullptr;
          }) {}
    ~HeldShares() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    uint16_t port() const { return server_.port(); }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool held_ = false;
    bool released_ = false;
    grouptest::ScriptedGroupServer server_;  // last: its threads use the members above
};

// The work-server side of the transfers, answering at once; a download fails and says so in
// a message box, as the transfer services do.
group::FileServices quick_services() {
    group::FileServices s;
    s.open_private = [] { return reinterpret_cast<void*>(1); };
    s.close = [](void*) {};
    s.upload_file = [](void*, const std::string&, group::ProgressCallback, intptr_t) { return 42; };
    s.upload_folder = s.upload_file;
    s.stored_file = [](void*, int32_t, std::string out[4]) {
        out[0] = "1";
        out[1] = "a.txt";
        out[2] = "0";
        out[3] = "md5";
        return true;
    };
    s.open_for_file = [](int32_t, int32_t, const std::string&) {
        return reinterpret_cast<void*>(1);
    };
    s.download_file = [](void*, int32_t, const std::string&, const std::string&,
                         group::ProgressCallback, intptr_t) {
        platform::prompts().message_box({gbk("文件下载失败！"), gbk("错误"), platform::Icon::error,
                                         platform::Buttons::ok, platform::Answer::ok});
        return -1;
    };
    s.download_folder = s.download_file;
    s.delete_files = [](void*, const std::vector<int32_t>&, group::ProgressCallback, intptr_t) {};
    return s;
}

class TransfersOfAGoingWindow : public GroupWindowsGo {
  protected:
    void SetUp() override {
        GroupWindowsGo::SetUp();
        group::destroy_pool();
        group::reset_state();
        group::set_file_services(quick_services());
        grouptest::prepare_client(held.port());
    }
    void TearDown() override {
        GroupWindowsGo::TearDown();
        group::destroy_pool();
        group::install_services();
        group::reset_state();
    }
    // The lost server's notice, as the group client posts it when the server went silent;
    // how long the panel took over it.
    Clock::duration lose_server() {
        const auto start = Clock::now();
        panel->messages().send(platform::msg_group_server_silent);
        return Clock::now() - start;
    }

    HeldShares held;
};

}  // namespace

TEST_F(TransfersOfAGoingWindow, AWorkerWaitingForItsQuestionIsAnsweredAtOnce) {
    open_group();
    list_file();
    Watchdog dog("closing a window whose download waits for its message box");
    ASSERT_TRUE(files->download_to(local));
    // The worker asks; this thread does not serve it before the window goes.
    const auto asked_by = Clock::now() + std::chrono::seconds(10);
    while (platform::qt::waiting_ui_requests() == 0 && Clock::now() < asked_by)
        std::this_thread::yield();
    ASSERT_EQ(platform::qt::waiting_ui_requests(), 1u);

    const auto start = Clock::now();
    EXPECT_LT(lose_server(), std::chrono::seconds(1));
    EXPECT_FALSE(panel->chat_window(group_id));
    ASSERT_TRUE(wait_until([] { return ui::retired_windows() == 0; }, 5000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "its worker ended at once";
    EXPECT_EQ(platform::qt::waiting_ui_requests(), 0u);
    EXPECT_FALSE(QApplication::activeModalWidget()) << "the question of a window gone is not shown";
}

TEST_F(TransfersOfAGoingWindow, AnUploadWaitingForASilentGroupServerEndsWithItsWindow) {
    open_group();
    std::ofstream(local / "账目.xls") << "x";
    Watchdog dog("closing a window whose upload waits for the group server");
    ASSERT_TRUE(files->upload(local / "账目.xls"));
    ASSERT_TRUE(wait_until([&] { return held.held(); }, 10000)) << "the share request is sent";
    EXPECT_EQ(files->active_transfers(), 1);

    const auto start = Clock::now();
    EXPECT_LT(lose_server(), std::chrono::seconds(1));
    ASSERT_TRUE(wait_until([] { return ui::retired_windows() == 0; }, 12000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1))
        << "the request is shut down, not left to its 10 s time-out";
    EXPECT_FALSE(QApplication::activeModalWidget());
}

namespace {

// Closes every message box that opens, noting its text.
class BoxWatcher {
  public:
    BoxWatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                box->close();
            }
        });
        timer_.start(10);
    }
    std::vector<std::string> texts;

  private:
    QTimer timer_;
};

// The group windows on the real module host, whose catalogue holds no group history module.
class ClosingCalls : public GroupWindowsGo {
  protected:
    void SetUp() override {
        GroupWindowsGo::SetUp();
        transfer::install_services();
        shell::install_module_services();
        qztest::PeerOptions o;
        o.init_args = {"--modules", QZ_FRIEND_TOOLS_DIR};
        peer = qztest::Peer::start(o);
        auto& session = open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
        shell::replace_module_host(std::make_unique<shell::ModuleHost>(session, qz_get_service));
        modules = &host_modules;
    }
    void TearDown() override {
        panel.reset();
        ui::end_retired(std::chrono::seconds(5));
        shell::end_module_host();
        GroupWindowsGo::TearDown();
    }
    std::unique_ptr<qztest::Peer> peer;
    shell::HostModuleCalls host_modules;
};

}  // namespace

TEST_F(ClosingCalls, AWindowThatGoesCallsNoHistoryModuleThatIsNotLoaded) {
    BoxWatcher boxes;
    Watchdog dog("closing the group windows");
    open_group();
    // A second list: the first group's window goes with the rebuild.
    panel->messages().send(platform::msg_group_list_loaded,
                           group_list({owned_group(group_id, "预算科"), owned_group(4, "会计科")}),
                           0);
    ASSERT_TRUE(panel->chat_window(group_id, true));
    ASSERT_TRUE(panel->chat_window(4, true));
    panel->messages().send(platform::msg_group_server_silent);
    ASSERT_TRUE(wait_until([] { return ui::retired_windows() == 0; }, 5000));
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_FALSE(host_modules.find_loaded(shell::module_group_history))
        << "nothing is loaded only to be closed";
}

namespace {

// The shared-files page on the real work and group servers, with the real prompts.
class GroupTransferCursor : public uitest::GroupPageEnv {
  protected:
    void SetUp() override {
        GroupPageEnv::SetUp();
        platform::install_prompts(&qt_prompts);
    }
    platform::qt::QtPrompts qt_prompts;
    platform::RecordingTarget chat;
};

void write_bytes(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'q');
}

}  // namespace

TEST_F(GroupTransferCursor, NoBusyCursorWhileFilesAndFoldersMove) {
    std::string session;
    login_session("zhangsan", &session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup("accounts", &id, &ctime), 0);
    ui::GroupFilesPage page({id, "accounts", "", ctime, shell::role_owner}, &chat);
    become(session, &page.messages());
    page.show();
    ASSERT_TRUE(wait_until([&] { return page.view() == ui::GroupFilesPage::shown_list; }));
    BoxWatcher boxes;
    Watchdog dog("the group transfers");

    // Sampled on this thread, where the cursor is set, while the workers move the files.
    int busy = 0, samples = 0;
    auto moved = [&](auto done) {
        return wait_until(
            [&] {
                ++samples;
                if (QApplication::overrideCursor()) ++busy;
                return done();
            },
            60000);
    };
    const fs::path src = fs::path(dir) / "src";
    write_bytes(src / "ledger" / "a.bin", 6 << 20);
    write_bytes(src / "ledger" / "b" / "c.bin", 2 << 20);
    write_bytes(src / "big.bin", 8 << 20);
    ASSERT_TRUE(page.upload(src / "ledger"));
    ASSERT_TRUE(page.upload(src / "big.bin"));
    ASSERT_TRUE(moved([&] { return page.files().size() == 2 && page.active_transfers() == 0; }));

    const fs::path into = fs::path(dir) / "into";
    fs::create_directories(into);
    auto* list = page.files_view();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == QStringLiteral("ledger"))
            list->setCurrentItem(list->topLevelItem(i));
    ASSERT_TRUE(page.download_to(into));
    ASSERT_TRUE(moved([&] { return page.active_transfers() == 0; }));
    EXPECT_TRUE(fs::exists(into / "ledger" / "b" / "c.bin"));
    EXPECT_EQ(busy, 0) << "of " << samples << " samples";
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
}
