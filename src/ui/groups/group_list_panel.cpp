/*
 * Shows the user's groups as a tree under one root, or a status text with a bar or retry button
 * while there is no list to show. Messages from the group threads reach handle, which moves the
 * panel between numbered states, rebuilds the tree or passes a push to follow. The book holds the
 * group entries, the rows carry only group ids, and chats_ owns the open chat windows by id, so
 * the three must be changed together. A group id is the link between them: menu commands, double
 * clicks and pushes look up the entry, row or window by it again each time.
 */
#include "ui/groups/group_list_panel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "group/threads.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_page_loads.h"
#include "ui/retired.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

namespace ui {
namespace {

// Indexed by the panel's state number, so the order here must match the states given to set_state.
// Entry 4 is never seen, because the label is hidden while the tree shows.
const char* state_texts[] = {
    "初始化群组服务器信息失败，请联系管理员！",
    "正在连接服务器...",
    "正在加载群组信息...",
    "加载群组信息失败，请点击重试！",
    "",
    "",
};

// A command that shell::group_menu offers needs a case here; without one its menu entry has no
// text.
QString command_text(int command) {
    switch (command) {
        case shell::cmd_group_send:
            return QStringLiteral("发送消息(&S)");
        case shell::cmd_group_new:
            return QStringLiteral("新增群组(&A)");
        case shell::cmd_group_edit:
            return QStringLiteral("修改群资料(&M)");
        case shell::cmd_group_dissolve:
            return QStringLiteral("解散群组(&D)");
        case shell::cmd_group_leave:
            return QStringLiteral("退出群组(&Q)");
        default:
            return {};
    }
}

// The panel's rows open their menu from the panel, which knows the groups behind them.
class GroupTree : public QTreeWidget {
  public:
    GroupTree(GroupListPanel* panel, QWidget* parent) : QTreeWidget(parent), panel_(panel) {}

  protected:
    // A click off the rows gives a null item, which clears the current row, so no command can act
    // on a group chosen earlier. popup returns at once, so the menu has to outlive this handler;
    // the panel keeps it.
    void contextMenuEvent(QContextMenuEvent* e) override {
        QTreeWidgetItem* item = itemAt(e->pos());
        setCurrentItem(item);
        if (QMenu* m = panel_->context_menu(item)) m->popup(e->globalPos());
    }

  private:
    GroupListPanel* panel_;
};

}  // namespace

// set_state comes last because it touches the tree, the label, the bar and the button, which must
// all exist by then.
GroupListPanel::GroupListPanel(Parts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)) {
    setObjectName(QStringLiteral("290"));
    if (!parts_.chat_windows)
        parts_.chat_windows = [this](const shell::GroupEntry& g) {
            return make_group_chat_window(g, *parts_.modules, parts_.me);
        };
    tree_ = new GroupTree(this, this);
    tree_->setObjectName(QString::number(tree));
    tree_->setHeaderHidden(true);
    tree_->setAccessibleName(QStringLiteral("群组"));
    // The root carries no group id and its data would read as 0, so it is kept out here.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item && item != root_) open_chat(item->data(0, Qt::UserRole).toInt());
    });
    text_ = new QLabel(this);
    text_->setObjectName(QString::number(state_text));
    text_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    text_->setWordWrap(true);
    // Going to state 2 hides the button at once, so a second click can't start another load while
    // one is under way.
    loading_ = list_loading(this, animation, 136, retry_button, [this] {
        set_state(2);
        if (parts_.load_groups) parts_.load_groups();
    });
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        },
        this);
    set_state(1);
}

// Every window is told to stop before it is asked whether its work has ended. Those that can go
// now are only reset inside the loop, since erasing there would break the iteration. The empty
// entries must then be erased before close_all_chats, which calls through each pointer left.
GroupListPanel::~GroupListPanel() {
    std::lock_guard hold(book_.lock());
    // A window with nothing running and no modal call open goes with the panel; the others
    // are retired.
    const bool modal = QApplication::activeModalWidget() || QApplication::activePopupWidget();
    for (auto& [id, w] : chats_) {
        w->stop_work();
        if (!modal && w->work_ended()) w.reset();
    }
    std::erase_if(chats_, [](auto& c) { return !c.second; });
    close_all_chats();
    book_.clear();
}

intptr_t GroupListPanel::handle(int msg, std::unique_ptr<platform::Payload> payload,
                                intptr_t lparam) {
    switch (msg) {
        // The connection's return only shows the tree again: losing it hid the rows but kept them
        // and the book. The chat windows retired at that time don't come back.
        case platform::msg_group_server_back:
            set_state(4);
            break;
        case platform::msg_group_server_silent: {
            set_state(1);
            std::lock_guard hold(book_.lock());
            close_all_chats();
            break;
        }
        case platform::msg_group_client_failed:
            set_state(5);
            break;
        case platform::msg_group_login_done:
            set_state(2);
            break;
        case platform::msg_group_list_loaded:
            rebuild(std::move(payload), lparam);
            break;
        case platform::msg_group_notification:
            follow(std::move(payload));
            break;
        default:
            break;
    }
    return 0;
}

// States 1 and 2 show the bar, 3 the retry button and 4 the tree alone. The clamp guards only the
// text lookup; state_ keeps the number as given.
void GroupListPanel::set_state(int state) {
    state_ = state;
    tree_->setVisible(state == 4);
    text_->setVisible(state != 4);
    text_->setText(QString::fromUtf8(state_texts[std::clamp(state, 0, 5)]));
    loading_.show(state == 1 || state == 2, state == 3);
    place_controls();
}

// A failed load, with a result other than 0, leaves the old book, rows and chat windows as they
// were, merely hidden. A good one retires every open chat window, also those of groups that are in
// the new list. The received list is given back on both paths, and only after the book has read
// it.
void GroupListPanel::rebuild(std::unique_ptr<platform::Payload> payload, intptr_t result) {
    auto* received = dynamic_cast<group::ListPayload*>(payload.get());
    if (result != 0) {
        set_state(3);
        if (received) free_received(*received);
        return;
    }
    set_state(4);
    std::lock_guard hold(book_.lock());
    close_all_chats();
    // This deletes the root along with its rows, so root_ dangles until the next line sets it.
    tree_->clear();
    root_ = new QTreeWidgetItem(tree_, QStringList(QStringLiteral("我的群组")));
    root_->setIcon(0, style()->standardIcon(QStyle::SP_DirHomeIcon));
    // A successful answer without a list counts as an empty one, leaving just the root.
    book_.rebuild(received && received->list ? *received->list : wsclient::RecordList{});
    for (auto& g : book_.entries()) add_row(*g);
    root_->setExpanded(true);
    if (received) free_received(*received);
}

void GroupListPanel::close_all_chats() {
    while (!chats_.empty()) retire_chat(chats_.begin()->first);
}

// The window leaves the map before it is stopped and retired, so a lookup by id no longer finds
// it. close_all_chats also relies on that erase to end its loop.
void GroupListPanel::retire_chat(int32_t group_id) {
    auto it = chats_.find(group_id);
    if (it == chats_.end()) return;
    std::unique_ptr<GroupChatSeam> w = std::move(it->second);
    chats_.erase(it);
    w->stop_work();
    // The raw pointer is taken before the move empties w. The check handed to retire uses it while
    // the retired window is kept.
    GroupChatSeam* seam = w.get();
    retire(std::move(w), [seam] { return seam->work_ended(); });
}

// The root is made here when a group arrives before the first list has been loaded.
void GroupListPanel::add_row(const shell::GroupEntry& g) {
    if (!root_) {
        root_ = new QTreeWidgetItem(tree_, QStringList(QStringLiteral("我的群组")));
        root_->setIcon(0, style()->standardIcon(QStyle::SP_DirHomeIcon));
    }
    auto* item = new QTreeWidgetItem(root_, QStringList(shown(g.group_name)));
    item->setIcon(0, style()->standardIcon(QStyle::SP_FileDialogContentsView));
    item->setData(0, Qt::UserRole, g.group_id);
    root_->setExpanded(true);
}

QTreeWidgetItem* GroupListPanel::row(int32_t group_id) const {
    if (!root_) return nullptr;
    for (int i = 0; i < root_->childCount(); ++i)
        if (root_->child(i)->data(0, Qt::UserRole).toInt() == group_id) return root_->child(i);
    return nullptr;
}

void GroupListPanel::follow(std::unique_ptr<platform::Payload> payload) {
    auto* map = dynamic_cast<group::NotificationPayload*>(payload.get());
    if (!map) return;
    auto push = shell::read_group_push(map->value);
    if (!push) return;
    // Updates the book first; the step it answers says what is left to do for the row and the
    // window.
    shell::PushOutcome out = shell::follow_push(book_, *push, parts_.me);
    // Moves the push out, so it may run only once for a push. A group without an open window gets
    // nothing.
    auto pass = [&] {
        if (auto* w = chat_window(out.group_id))
            w->messages().post(platform::msg_group_notification,
                               std::make_unique<GroupPushPayload>(std::move(*push)));
    };
    switch (out.step) {
        case shell::PushStep::drop:
            break;
        case shell::PushStep::chat: {
            GroupChatSeam* w = chat_window(out.group_id);
            // A message for a group without a window makes one and shows it minimized, unlike
            // open_chat, which brings it to the front with the focus.
            if (!w) {
                w = chat_window(out.group_id, true);
                w->showMinimized();
            }
            w->messages().post(platform::msg_group_notification,
                               std::make_unique<GroupPushPayload>(std::move(*push)));
            break;
        }
        case shell::PushStep::pass:
            pass();
            break;
        case shell::PushStep::added:
            // The panel keeps its record: slot 110 would free the one the tree holds.
            add_row(*book_.find(out.group_id));
            break;
        case shell::PushStep::renamed: {
            const shell::GroupEntry* g = book_.find(out.group_id);
            if (QTreeWidgetItem* r = row(out.group_id)) r->setText(0, shown(g->group_name));
            // An open window gets the changed entry before the push about it is posted.
            if (auto* w = chat_window(out.group_id)) w->regroup(*g);
            pass();
            break;
        }
        case shell::PushStep::removed: {
            std::lock_guard hold(book_.lock());
            delete row(out.group_id);
            retire_chat(out.group_id);
            break;
        }
    }
    // The notice doesn't depend on the step, so even a dropped push can show one.
    if (!out.notice.empty()) show_notice(out.notice);
}

// The text is posted before the slide, so the popup has its content when it starts to move.
void GroupListPanel::show_notice(const std::string& text) {
    platform::MessageTarget* n = parts_.notice_window ? parts_.notice_window() : nullptr;
    if (!n) return;
    n->post(platform::msg_notice_text, platform::make_payload(text), 2);
    n->post(platform::msg_notice_slide);
}

// An open window is returned whatever make says. A new one also needs the group in the book, so an
// id that has left the list gives null.
GroupChatSeam* GroupListPanel::chat_window(int32_t group_id, bool make) {
    auto it = chats_.find(group_id);
    if (it != chats_.end()) return it->second.get();
    const shell::GroupEntry* g = book_.find(group_id);
    if (!make || !g) return nullptr;
    return chats_.emplace(group_id, parts_.chat_windows(*g)).first->second.get();
}

void GroupListPanel::open_chat(int32_t group_id) {
    if (GroupChatSeam* w = chat_window(group_id, true)) w->open_chat();
}

// The pointer leads into the book and must not be kept over a modal call, during which the list
// may be rebuilt.
shell::GroupEntry* GroupListPanel::selected() const {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item == root_) return nullptr;
    return book_.find(item->data(0, Qt::UserRole).toInt());
}

QMenu* GroupListPanel::context_menu(QTreeWidgetItem* item) {
    tree_->setCurrentItem(item);
    // The last menu stays until the next one opens, because its actions fire after context_menu
    // has returned.
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(menu_id));
    for (int command : shell::group_menu(item == root_ ? nullptr : selected())) {
        QAction* a = menu_->addAction(command_text(command));
        a->setData(command);
        connect(a, &QAction::triggered, this, [this, command] { run_command(command); });
    }
    return menu_;
}

// The role is tested again here because this can be called without the menu. Dissolving and
// leaving don't touch the row: it goes with a removed push or the next rebuild.
void GroupListPanel::run_command(int command) {
    shell::GroupEntry* g = selected();
    switch (command) {
        case shell::cmd_group_new:
            new_group();
            break;
        case shell::cmd_group_send:
            if (g) open_chat(g->group_id);
            break;
        case shell::cmd_group_edit:
            if (g && g->role == shell::role_owner) edit_group(g->group_id);
            break;
        case shell::cmd_group_dissolve:
            if (g && g->role == shell::role_owner) shell::dissolve_group(g->group_id);
            break;
        case shell::cmd_group_leave:
            if (g && g->role == shell::role_member) shell::leave_group(g->group_id);
            break;
        default:
            break;
    }
}

void GroupListPanel::new_group() {
    QPointer<GroupListPanel> alive(this);
    auto g = shell::create_group(*parts_.modules);
    // The module's dialog and the boxes run their own loops: a list loaded meanwhile may
    // already hold the new group.
    if (!g || !alive || book_.find(g->group_id)) return;
    add_row(book_.add(std::move(*g)));
}

void GroupListPanel::edit_group(int32_t group_id) {
    const shell::GroupEntry* before = book_.find(group_id);
    if (!before) return;
    shell::GroupEditRequest r = shell::group_edit_request(*before);
    QPointer<GroupListPanel> alive(this);
    // The module gets the address of r, a local, so its result can be read even if the panel has
    // gone. before must not be used after this call.
    parts_.modules->run(shell::module_edit_group_data, reinterpret_cast<intptr_t>(&r), 0);
    // While the module's dialog was open the group may have left the list or been rebuilt.
    if (r.result != 1 || !alive) return;
    shell::GroupEntry* g = book_.find(group_id);
    if (!g) return;
    {
        std::lock_guard hold(book_.lock());
        shell::take_edited(*g, r);
    }
    if (QTreeWidgetItem* item = row(group_id)) item->setText(0, shown(g->group_name));
    if (auto* w = chat_window(group_id)) w->regroup(*g);
}

void GroupListPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_controls();
}

// In a panel 200 wide and 400 high the middle is 200: the text takes 184 by 190 from the top, the
// bar, 136 by 10, stands at 32, 195, and the button starts at 208. The max calls keep a very small
// panel from giving the text a negative size.
void GroupListPanel::place_controls() {
    const int mid = height() / 2;
    tree_->setGeometry(rect());
    // The text ends 10 pixels above the middle, the bar sits on it, the button just below.
    text_->setGeometry(8, 0, std::max(0, width() - 16), std::max(0, mid - 10));
    loading_.bar->move((width() - loading_.bar->width()) / 2, mid - loading_.bar->height() / 2);
    QSize b = loading_.retry->sizeHint();
    loading_.retry->setGeometry((width() - b.width()) / 2, mid + 8, b.width(), b.height());
}

}  // namespace ui
