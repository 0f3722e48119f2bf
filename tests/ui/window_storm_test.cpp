// Thousands of interleaved events against the main window, its chat windows, the group list
// and its group windows: pushes from peers and the group server, presence changes, incoming
// messages and task reports, deletes, quits and forced logouts, many of them while a real box,
// chooser or dialog runs its nested loop and is answered later.
// The seed is printed (QZ_STORM_SEED replays one); a watchdog ends a run that hangs.
#include <dirent.h>

#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <QFileDialog>
#include <QPushButton>
#include <QTextEdit>

#include "group/pool.h"
#include "group/services.h"
#include "group_pushes.h"
#include "lifetime_env.h"
#include "shell/chat/chat_file_tasks.h"
#include "shell/groups/group_events.h"
#include "shell/groups/group_list.h"
#include "ui/chat/chat_pane.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_files_page.h"
#include "ui/groups/group_list_panel.h"
#include "wsclient/service_table.h"

using namespace uitest;

namespace {

// The names of the process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string name;
            std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"),
                         name);
            out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

// Threads of ours: std::thread keeps the process's name, Qt names its own.
int threads_now() {
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    const auto names = thread_names();
    return int(std::count(names.begin(), names.end(), self));
}

// Ends the process when the run makes no progress for a minute: a hang is a failure too.
class Watchdog {
  public:
    explicit Watchdog(unsigned seed) : seed_(seed), thread_([this] { watch(); }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }
    void tick() { ++ticks_; }

  private:
    void watch() {
        int last = -1, still = 0;
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int now = ticks_.load();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still > 600) {
                std::fprintf(stderr, "no progress for 60 s; replay with QZ_STORM_SEED=%u\n", seed_);
                std::abort();
            }
        }
    }
    unsigned seed_;
    std::atomic<bool> done_{false};
    std::atomic<int> ticks_{0};
    std::thread thread_;
};

class WindowStorm : public LifetimeEnv<WindowStorm> {
  protected:
    void SetUp() override {
        LifetimeEnv::SetUp();
        const char* given = std::getenv("QZ_STORM_SEED");
        seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
        std::printf("storm seed %u (QZ_STORM_SEED replays it)\n", seed);
        std::fflush(stdout);
        rng.seed(seed);
        small = fs::path(dir) / "报告.txt";
        std::ofstream(small) << "季度报告";
        // Large enough that its digest is still running when a window goes; every offer of
        // it is stored by the server, so not larger.
        big = big_file("大文件.bin", off_t(32) << 20);
        // A module's dialog: the remark and group-name editor runs one, modally, and so does
        // the edit-group-data module.
        auto dialog = [](intptr_t, intptr_t) {
            QDialog d;
            d.setObjectName("module_dialog");
            d.exec();
            return 0;
        };
        modules.work[shell::module_text_editor] = dialog;
        modules.work[shell::module_edit_group_data] = dialog;
        // The group server is not there: group sends fail (a box), shares and downloads
        // are taken and end at once.
        group::install_services();
        wsclient::install_service<QZ_SLOT_SEND_GROUP_MSG>(
            [](int32_t, const char*, int32_t) -> int32_t { return -1; });
        wsclient::install_service<QZ_SLOT_SHARE_GROUP_FILE>(
            [](int32_t, const char*, qz_progress_fn, intptr_t) -> int32_t { return 0; });
        wsclient::install_service<QZ_SLOT_DOWNLOAD_GROUP_FILE>(
            [](const qz_record*, const char*, const char*, qz_progress_fn, intptr_t) -> int32_t {
                return 0;
            });
        wsclient::install_service<QZ_SLOT_DELETE_GROUP_FILES>(
            [](int32_t, const qz_record_list*, qz_progress_fn, intptr_t) -> int32_t { return 0; });
    }

    static constexpr int groups[2] = {31, 32};

    ui::GroupListPanel* panel() { return window->group_panel(); }
    ui::GroupChatWindow* any_group_window() {
        auto* g = dynamic_cast<ui::GroupChatWindow*>(panel()->chat_window(groups[pick(2)]));
        group_windows_met += g != nullptr;
        return g;
    }

    // What the group server and the group threads post to the panel.
    void from_group_server() {
        const int group = groups[pick(2)];
        switch (pick(5)) {
            case 0:
                panel()->messages().post(
                    platform::msg_group_list_loaded,
                    uitest::group_list({uitest::owned_group(groups[0], "预算科"),
                                        uitest::owned_group(groups[1], "决算科")}),
                    0);
                break;
            case 1: {
                // Events about this user (1001) remove the window; about others they do not.
                static const int events[] = {shell::event_member_added, shell::event_member_removed,
                                             shell::event_group_changed,
                                             shell::event_group_dissolved,
                                             shell::event_member_left};
                panel()->messages().post(
                    platform::msg_group_notification,
                    uitest::group_push(group, shell::push_event,
                                       uitest::group_event(events[pick(5)], "n"),
                                       chance(50) ? "1001" : "7"));
                break;
            }
            case 2:
                panel()->messages().post(
                    platform::msg_group_notification,
                    uitest::group_push(group, shell::push_chat,
                                       shell::encode_text_content(15, 0, gbk("开会"), {})));
                break;
            case 3:
                if (chance(20)) panel()->messages().post(platform::msg_group_server_silent);
                break;
            default:
                if (ui::GroupChatWindow* g = any_group_window())
                    if (auto* files = dynamic_cast<ui::GroupFilesPage*>(
                            g->page(ui::GroupChatWindow::files_page))) {
                        files->messages().post(
                            platform::msg_group_files_loaded,
                            uitest::group_list({new group::GroupFile(uitest::shared_file())}), 0);
                    }
                break;
        }
    }

    // What the person does with the groups, when nothing modal is open.
    void in_group_windows() {
        ui::GroupListPanel* p = panel();
        const int group = groups[pick(2)];
        QTreeWidgetItem* row = p->row(group);
        switch (pick(5)) {
            case 0:
            case 1:
                if (row) {
                    p->group_tree()->setCurrentItem(row);
                    p->run_command(chance(80) ? shell::cmd_group_send : shell::cmd_group_edit);
                }
                break;
            case 2:
                if (ui::GroupChatWindow* g = any_group_window()) {
                    g->findChild<QTextEdit*>(QString::number(ui::ChatPane::input))
                        ->setPlainText(QStringLiteral("明天对账"));
                    g->findChild<QPushButton*>(QString::number(ui::ChatPane::send_button))
                        ->click();  // fails: a box
                }
                break;
            default:
                if (ui::GroupChatWindow* g = any_group_window())
                    if (auto* files = dynamic_cast<ui::GroupFilesPage*>(
                            g->page(ui::GroupChatWindow::files_page))) {
                        if (files->files_view()->topLevelItemCount() > 0)
                            files->files_view()->setCurrentItem(
                                files->files_view()->topLevelItem(0));
                        static const int commands[] = {ui::GroupFilesPage::cmd_upload,
                                                       ui::GroupFilesPage::cmd_download,
                                                       ui::GroupFilesPage::cmd_delete};
                        files->run_command(commands[pick(3)]);  // a chooser or a question
                    }
                break;
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < percent; }

    // The stored lists every session starts from.
    void friends_and_strangers() {
        sql("delete from t_friend");
        sql("delete from t_friend_group");
        friends();
        sql("insert into t_friend_group values (12, 1001, '110000', '" + gbk("领导") + "')");
        sql("insert into t_friend values (1001, '110000', 12, 1, '110000', 1004, '" + gbk("赵六") +
            "', '')");
    }

    // A message from one of the demo users of this server (friends, strangers or nobody yet).
    void incoming() {
        static const char* names[] = {"李四", "王五", "赵六", "钱七", "孙八"};
        const int i = pick(5);
        window->messages().post(
            platform::msg_chat_message,
            message_to_zhangsan(1002 + i, names[i],
                                shell::encode_text_content(
                                    15, 0, gbk("第") + std::to_string(step) + gbk("条"), {})));
    }

    shell::Friend* any_friend() {
        const auto& all = window->book().friends();
        return all.empty() ? nullptr : all[pick(int(all.size()))].get();
    }

    ui::ChatWindow* any_chat() {
        shell::Friend* f = any_friend();
        return f ? dynamic_cast<ui::ChatWindow*>(window->chat_window(f)) : nullptr;
    }

    // What a peer or the client's own threads do: allowed whatever is open.
    void from_outside() {
        if (chance(35)) return from_group_server();
        switch (pick(5)) {
            case 0:
                // Mostly someone in the lists, turning over, so that a group is sorted again.
                if (shell::Friend* f = any_friend(); f && chance(80))
                    window->set_state(f->friend_server_id, f->friend_div_id, f->friend_user_id,
                                      1 - f->online_state);
                else
                    window->set_state(1, "110000", 1002 + pick(5), pick(2));
                break;
            case 1:
                incoming();
                break;
            case 2:
                window->messages().post(platform::msg_files_changed,
                                        platform::make_payload(pick(4)));
                break;
            case 3:
                if (ui::ChatWindow* c = any_chat()) {
                    shell::TaskProgress p;
                    p.line = pick(50);
                    p.name = gbk("报告.txt");
                    p.status = gbk("正在上传");
                    p.last = chance(20);
                    c->messages().post(platform::msg_file_task_progress, platform::make_payload(p));
                }
                break;
            default:
                window->query_online();
                break;
        }
    }

    // What the person does in the main window, when nothing modal is open.
    void in_main_window() {
        if (chance(35)) return in_group_windows();
        MainWindow& w = *window;
        switch (pick(8)) {
            case 0:
            case 1:
                if (shell::Friend* f = any_friend()) {
                    w.tree()->setCurrentItem(w.tree()->friend_row(f));
                    w.run_command(MainWindow::cmd_send_message);
                }
                break;
            case 2:
                if (ui::ChatWindow* c = any_chat())
                    c->offer_paths({(chance(5) ? big : small).string()});
                break;
            case 3:
                if (shell::Friend* f = any_friend()) {
                    w.tree()->setCurrentItem(w.tree()->friend_row(f));
                    w.run_command(MainWindow::cmd_delete_friend);  // a box
                }
                break;
            case 4:
                if (shell::Friend* f = any_friend(); f && !f->is_stranger()) {
                    w.tree()->setCurrentItem(w.tree()->friend_row(f));
                    w.run_command(MainWindow::cmd_remark);  // the module's dialog
                }
                break;
            case 5:
                w.tree()->setCurrentItem(w.tree()->group_row(chance(50) ? 11 : 12));
                w.run_command(chance(50) ? MainWindow::cmd_group_manager
                                         : MainWindow::cmd_delete_group);
                break;
            case 6:
                w.rebuild();
                break;
            default:
                if (chance(4)) {
                    w.quit();
                } else if (chance(3)) {
                    w.messages().post(platform::msg_forced_logout);
                }
                break;
        }
    }

    // What the person does in the dialog on top.
    void in_modal(QWidget* top) {
        if (auto* box = qobject_cast<QMessageBox*>(top)) {
            const auto buttons = box->buttons();
            buttons[pick(int(buttons.size()))]->click();
        } else if (auto* manager = dynamic_cast<ui::GroupManagerDialog*>(top)) {
            if (chance(30) || !any_friend()) {
                manager->reject();
            } else {
                manager->select_group(std::nullopt);
                manager->tick({any_friend()});
                manager->run_command(ui::GroupManagerDialog::cmd_delete);
            }
        } else if (auto* d = qobject_cast<QDialog*>(top)) {
            d->reject();
        }
    }

    void one_step() {
        ++step;
        dog->tick();
        if (!window) return;
        // Steps run inside the nested loops of the calls earlier steps opened.
        ++depth;
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth};
        QWidget* top = QApplication::activeModalWidget();
        if (ended > ended_seen) {
            // Quit or logout: every open call unwinds, as the end of the message loop does.
            if (top) in_modal(top);
            return;
        }
        if (chance(55)) {
            from_outside();
        } else if (top) {
            // Quit from the tray stays possible while a dialog is open.
            if (chance(1))
                window->quit();
            else if (chance(60))
                in_modal(top);
        } else if (depth == 1) {
            // A call answered but not yet returned is still under way: the person acts in
            // the main window only once every call has returned.
            in_main_window();
        }
    }

    unsigned seed = 0;
    std::mt19937 rng;
    int step = 0;
    int depth = 0;
    int group_windows_met = 0;
    int ended_seen = 0;
    fs::path small, big;
    std::unique_ptr<Watchdog> dog;
};

TEST_F(WindowStorm, ThousandsOfInterleavedEventsLeaveNoFreedWindowInUseAndNothingRunning) {
    friends_and_strangers();
    dog = std::make_unique<Watchdog>(seed);
    // Qt starts some threads of its own on first use: counted once warm.
    open();
    window.reset();
    const int baseline = threads_now();

    constexpr int steps = 10000;
    int sessions = 0;
    // A timer whose slot is running (its step opened a box) does not fire again inside the
    // box's loop: one timer more than the deepest nesting of boxes and dialogs.
    QTimer timers[5];
    for (QTimer& t : timers) {
        QObject::connect(&t, &QTimer::timeout, [&] { one_step(); });
        t.start(1);
    }
    while (step < steps) {
        if (!window) {
            open();
            ++sessions;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Back at the top, with nothing open: a quit or logout may end the window here.
        if (ended > ended_seen && !QApplication::activeModalWidget()) {
            ended_seen = ended;
            window.reset();
            ui::end_retired(std::chrono::seconds(5));
            // As the client's end does: the group client's pool goes last.
            group::destroy_pool();
            EXPECT_EQ(ui::retired_windows(), 0u) << "seed " << seed;
            EXPECT_TRUE(wait_until([&] { return threads_now() <= baseline; }, 5000))
                << threads_now() << " threads against " << baseline << ", seed " << seed;
            // The next session starts from the stored lists.
            friends_and_strangers();
        }
    }
    for (QTimer& t : timers) t.stop();
    while (QWidget* top = QApplication::activeModalWidget()) {
        in_modal(top);
        QCoreApplication::processEvents();
    }
    window.reset();
    ui::end_retired(std::chrono::seconds(5));
    group::destroy_pool();
    EXPECT_TRUE(wait_until([&] { return threads_now() <= baseline; }, 5000)) << "seed " << seed;
    std::printf("storm: %d steps, %d sessions, group windows met %d times\n", step, sessions + 1,
                group_windows_met);
}

}  // namespace
