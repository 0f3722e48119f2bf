// The main window's friend conversations: opening, routing what arrives, the unread mark and
// notifications, sending files.
#include "ui/main/main_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QRegularExpression>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "shell/chat/chat_rules.h"
#include "ui/main/desktop_notifier.h"
#include "ui/main/friend_tree.h"
#include "ui/retired.h"
#include "ui/ui_text.h"
#include "wsclient/messages.h"

namespace ui {
namespace {

// What a notification says of what arrived: the first line of a text, or the file's name.
QString arrival_text(const std::string& content) {
    const shell::ChatContent c = shell::decode_chat_content(content);
    // An offer kind whose offer did not decode falls through and is treated as text.
    if (c.kind == shell::kind_file_offer && c.offer)
        return QStringLiteral("发来文件：") + shown(c.offer->file_name);
    // The cut is at the first CR or LF, so "a\r\nb" gives "a". A text that starts with a line
    // break gives an empty string and ends in the generic wording below.
    QString text = shown(c.text).section(QRegularExpression(QStringLiteral("[\\r\\n]")), 0, 0);
    // Exactly 80 characters stay whole; 81 become 80 and the ellipsis.
    if (text.size() > 80) text = text.left(80) + QStringLiteral("…");
    return text.isEmpty() ? QStringLiteral("发来一条消息") : text;
}

}  // namespace

// Undoes what the other methods keep for a friend: the tree row, the unread entry and the
// conversation window. The window is not destroyed here, since its work may still be running; it
// is told to stop and handed to retire() with a test for when that work has ended.
void MainWindow::friend_removed(shell::Friend& f) {
    tree_->remove_friend_row(&f);
    if (unread_.erase(key_of(f))) show_unread();
    auto it = chats_.find(key_of(f));
    if (it == chats_.end()) return;
    std::unique_ptr<ChatWindowSeam> w = std::move(it->second);
    // Out of the map before it is stopped, so that chat_window() no longer finds a window that is
    // going away.
    chats_.erase(it);
    w->removeEventFilter(this);
    w->stop_work();
    // Taken before the move: w is empty once retire() has the window, and the test still needs to
    // reach it.
    ChatWindowSeam* raw = w.get();
    retire(std::move(w), [raw] { return raw->work_finished(); });
}

// Marks the friend unread whether or not notifications are on. The key sits in a set, so several
// messages from one friend leave one entry, and a single activation clears it.
void MainWindow::arrived_unseen(const shell::Friend& f, const std::string& content) {
    const FriendKey key = key_of(f);
    unread_.insert(key);
    show_unread();
    if (!settings_.notify) return;
    // The callback holds the key and looks the window up on the click, because the conversation
    // may have been removed while the notification was showing.
    notifier_->notify(shown(f.shown_name()), arrival_text(content), [this, key] {
        auto it = chats_.find(key);
        if (it == chats_.end()) return;
        ChatWindowSeam* w = it->second.get();
        w->showNormal();
        w->raise();
        w->activateWindow();
    });
}

// open_chat() installs this on every conversation window, which is what makes the cast to QWidget
// valid. Activating a minimised window does not count as reading it.
bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::WindowActivate && !unread_.empty() &&
        !static_cast<QWidget*>(watched)->isMinimized()) {
        // The erase is on unread_, not on the map being walked, so the iteration stays valid.
        for (const auto& [key, w] : chats_)
            if (w.get() == watched && unread_.erase(key)) show_unread();
    }
    return QWidget::eventFilter(watched, e);
}

void MainWindow::friend_renamed(shell::Friend& f) {
    tree_->update_friend_row(&f);
    if (ChatWindowSeam* w = chat_window(&f)) w->rename(f);
}

// Identity is the three ids and not the address, so a copied Friend finds the same conversation
// and the same unread entry.
MainWindow::FriendKey MainWindow::key_of(const shell::Friend& f) {
    return {f.friend_server_id, f.friend_div_id, f.friend_user_id};
}

ChatWindowSeam* MainWindow::chat_window(const shell::Friend* f) const {
    return f ? chat_window(key_of(*f)) : nullptr;
}

ChatWindowSeam* MainWindow::chat_window(const FriendKey& key) const {
    auto it = chats_.find(key);
    return it == chats_.end() ? nullptr : it->second.get();
}

// Returns the friend's one window, creating it if needed, but does not show it; callers decide how
// it appears.
ChatWindowSeam* MainWindow::open_chat(shell::Friend& f) {
    if (ChatWindowSeam* w = chat_window(&f)) return w;
    std::shared_ptr<shell::Friend> record = book_->shared(&f);
    if (!record) record = std::make_shared<shell::Friend>(f);  // not in the list: a copy
    std::unique_ptr<ChatWindowSeam> w = parts_.chat_windows
                                            ? parts_.chat_windows(std::move(record))
                                            : std::make_unique<PendingChatWindow>(f);
    ChatWindowSeam* raw = w.get();
    raw->installEventFilter(this);  // its activation clears its unread mark
    chats_[key_of(f)] = std::move(w);
    return raw;
}

// A payload of another type is dropped. An unknown sender is first added to the book and the tree,
// so the rest can rely on a friend record.
void MainWindow::route_message(std::unique_ptr<platform::Payload> payload) {
    auto* m = dynamic_cast<platform::PayloadOf<wsclient::ChatMessage>*>(payload.get());
    if (!m) return;
    const wsclient::ChatMessage& msg = m->value;
    shell::Friend* f = book_->find(msg.from_server_id, msg.from_division, msg.from_user_id);
    if (!f) {
        f = book_->add_stranger(msg.from_server_id, msg.from_division, msg.from_user_id,
                                msg.from_user_name);
        tree_->add_friend_row(f);
        tree_->sort_group(f->friend_group_id);
        query_online();
    }
    ChatWindowSeam* w = chat_window(f);
    if (!w) w = open_chat(*f);
    // A minimised window is not seen, even where the desktop calls it active.
    if (!w->isActiveWindow() || w->isMinimized()) {
        // Shown first: an attention request needs the window the desktop knows.
        if (w->isHidden()) w->showMinimized();
        QApplication::alert(w);
        arrived_unseen(*f, msg.content);
    }
    // The text goes to the window as a message with its own copies, since the incoming payload
    // ends with this call.
    w->messages().post(platform::msg_chat_message, platform::make_payload(IncomingChat{
                                                       msg.from_user_name, msg.content, msg.time}));
}

void MainWindow::send_files(shell::Friend& f) {
    // The modal calls below run nested event loops. The pointer turns null if this window is
    // destroyed and is tested before book_ is touched; keep holds the record so that f stays a
    // valid reference even after the friend leaves the list.
    QPointer<MainWindow> alive(this);
    const std::shared_ptr<shell::Friend> keep = book_->shared(&f);
    QStringList files =
        QFileDialog::getOpenFileNames(this, QString(), QString(), QStringLiteral("所有文件(*.*)"));
    // The chooser's loop may have ended the window or the friend.
    if (!alive || !book_->shared(&f) || files.isEmpty()) return;
    std::vector<std::string> paths;
    // One oversized file is reported and skipped while the others go on. The loop uses locals
    // only, so it can finish even if a message box outlives the main window.
    for (const QString& p : files) {
        if (shell::sendable_path(p.toStdString()))
            paths.push_back(p.toStdString());
        else
            platform::prompts().message_box(
                {shell::too_large_text(), platform::gbk("错误"), platform::Icon::error});
    }
    // The conversation opens only for something to send.
    if (paths.empty() || !alive || !book_->shared(&f)) return;
    ChatWindowSeam* w = open_chat(f);
    w->showNormal();
    if (w->send_files(paths)) run_file_manager(3);
}

}  // namespace ui
