// Around the tests of windows that go while their own dialogs and threads are open: the real
// message boxes (nested event loops), a main window with real chat windows on a work server,
// and friends to delete.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "fake_modules.h"
#include "main_window_parts.h"
#include "peers.h"
#include "platform/qt/qt_prompts.h"
#include "platform/qt/ui_thread.h"
#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "suite_peer.h"
#include "transfer/services.h"
#include "ui/chat/chat_window.h"
#include "ui/chat/friend_chat.h"
#include "ui/main/friend_tree.h"
#include "ui/main/group_manager_dialog.h"
#include "ui/main/main_window.h"
#include "ui/retired.h"
#include "ui_env.h"
#include "wsclient/messages.h"

namespace uitest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::gbk;
using ui::MainWindow;

// Bare file names, without the folder, so sets taken before and after a step can be compared. A
// folder that does not exist makes directory_iterator throw.
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Clock is steady, so a change of the system time cannot distort the measured span.
inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Base depends on a template parameter, so its members are not found by plain name; the using
// lines below make them visible to the fixture and its tests.
template <class Suite>
class LifetimeEnv : public qztest::SuitePeer<Suite, UiEnv> {
  protected:
    using Base = qztest::SuitePeer<Suite, UiEnv>;
    using Base::config;
    using Base::dir;
    using Base::open_session_as;
    using Base::peer;
    using Base::prompts;

    // The friend tables are emptied before the session opens, so a test has just the friends it
    // inserts itself.
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
        sql("delete from t_friend");
        sql("delete from t_friend_group");
        open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
        // The real boxes, with their nested loops.
        platform::install_prompts(&qt_prompts);
    }
    // The order matters: the window goes first, then what it retired gets up to five seconds to
    // end, and only then are the recording prompts put back. qt_prompts is a member, so it must
    // not stay installed once the fixture is gone.
    void TearDown() override {
        window.reset();
        ui::end_retired(std::chrono::seconds(5));
        platform::install_prompts(&prompts);
        UiEnv::TearDown();
    }
    void sql(const std::string& text) { work_sql(*peer, text); }
    // 同事 (11) with 李四 and 王五 of this server.
    void friends() {
        sql("insert into t_friend_group values (11, 1001, '110000', '" + gbk("同事") + "')");
        sql("insert into t_friend values (1001, '110000', 11, 1, '110000', 1002, '" + gbk("李四") +
            "', '')");
        sql("insert into t_friend values (1001, '110000', 11, 1, '110000', 1003, '" + gbk("王五") +
            "', '')");
    }
    // window is handed over before the assignment fills it, so the chat windows can only reach the
    // main window through the pointer later.
    MainWindow& open() {
        MainWindow::Parts parts = test_window_parts(modules, &ended);
        parts.chat_windows = chats_reporting_to(modules, window);
        window = std::make_unique<MainWindow>(std::move(parts));
        return *window;
    }
    // Names are compared as GBK bytes. The result still belongs to the book, and is null when
    // nobody has that name.
    shell::Friend* named(const char* name) {
        for (const auto& f : window->book().friends())
            if (f->friend_user_name == gbk(name)) return f.get();
        return nullptr;
    }
    // A missing group row gives an empty list, just as a group without friends does.
    QStringList labels(int group) {
        QStringList out;
        QTreeWidgetItem* row = window->tree()->group_row(group);
        for (int i = 0; row && i < row->childCount(); ++i) out << row->child(i)->text(0);
        return out;
    }
    // A message from 李四 as the polling thread posts it (2026 to the main window).
    void message_from_li(const char* text) {
        // 1002 is the id friends() gives 李四, so the sender is a listed friend only if friends()
        // ran.
        window->messages().post(
            platform::msg_chat_message,
            message_to_zhangsan(1002, "李四", shell::encode_text_content(15, 0, gbk(text), {})));
    }
    // A sparse file whose digest takes seconds.
    fs::path big_file(const char* name, off_t size) {
        fs::path p = fs::path(dir) / name;
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        // ftruncate sets the length without writing data.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
    // f must not be null; the result is null if the chat opened is no ChatWindow.
    ui::ChatWindow* chat_with(shell::Friend* f) {
        return dynamic_cast<ui::ChatWindow*>(window->open_chat(*f));
    }

    platform::qt::QtPrompts qt_prompts;
    qztest::FakeModules modules;
    std::unique_ptr<MainWindow> window;
    int ended = 0;
};

}  // namespace uitest
