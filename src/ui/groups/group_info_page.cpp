/*
 * Shows a group's notice above a table of its members, with a menu that lets the owner add and
 * remove members. Each load runs in the background under a new number, and its result returns
 * through messages_ to handle(), where take_members() rebuilds the table or shows the failed
 * state. Group pushes arrive the same way and either change the notice or start another load.
 * members_ and the table rows are rebuilt together under page_lock_. Each row stores its index in
 * members_, which is how the selection and the menu get back to the records.
 */
#include "ui/groups/group_info_page.h"

#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "group/threads.h"
#include "sdk/qzmodule.h"
#include "shell/groups/group_events.h"
#include "shell/groups/group_members.h"
#include "ui/groups/group_list_panel.h"
#include "ui/groups/group_page_loads.h"
#include "ui/modules/resource_pictures.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

namespace ui {
namespace {

// A member table that leaves its context menu to the page. The page is also its parent widget, so
// the plain pointer stays valid as long as the list does.
class MemberList : public QTreeWidget {
  public:
    MemberList(GroupInfoPage* page, QWidget* parent) : QTreeWidget(parent), page_(page) {}

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override {
        // A right click on a selected row keeps a multiple selection, while one on an unselected
        // row makes that row the selection. A click on empty space leaves the selection alone.
        if (QTreeWidgetItem* item = itemAt(e->pos()); item && !item->isSelected())
            setCurrentItem(item);
        // popup() returns at once, so the menu has to outlive this call; the page holds it in
        // menu_.
        if (QMenu* m = page_->context_menu()) m->popup(e->globalPos());
    }

  private:
    GroupInfoPage* page_;
};

}  // namespace

// The order matters towards the end: load() uses the loading display, the guarded target and the
// page size, so it comes after all three are set up. The group is copied, and later pushes change
// only this copy.
GroupInfoPage::GroupInfoPage(const shell::GroupEntry& group, shell::ModuleCalls& modules,
                             QWidget* parent)
    : QWidget(parent), group_(group), modules_(modules) {
    setObjectName(QStringLiteral("305"));
    box_ = new QGroupBox(QStringLiteral("群公告"), this);
    box_->setObjectName(QString::number(bulletin_box));
    bulletin_ = new QPlainTextEdit(box_);
    bulletin_->setObjectName(QString::number(bulletin));
    bulletin_->setReadOnly(true);
    bulletin_->setAccessibleName(QStringLiteral("群公告"));
    bulletin_->setPlainText(shown(group_.group_bulletin));
    auto* box_layout = new QVBoxLayout(box_);
    box_layout->setContentsMargins(6, 4, 6, 6);
    box_layout->addWidget(bulletin_);
    // place_controls() reads this fixed height back and gives the remaining space to the table.
    box_->setFixedHeight(96);

    list_ = new MemberList(this, this);
    list_->setObjectName(QString::number(member_list));
    list_->setAccessibleName(QStringLiteral("群组成员"));
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    list_->setHeaderLabels({QStringLiteral("姓名"), QStringLiteral("行政区划"),
                            QStringLiteral("用户编码"), QStringLiteral("区划编码")});
    // Sized to what they show, the division taking the rest: nothing cut, no scroll bar
    // sideways at the page's size.
    list_->header()->setStretchLastSection(false);
    for (int c : {0, 2, 3}) list_->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    list_->headerItem()->setTextAlignment(0, Qt::AlignCenter);
    list_->headerItem()->setTextAlignment(3, Qt::AlignCenter);

    loading_ = list_loading(this, animation, 72, retry_button, [this] { load(); });

    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        },
        this);
    // Background loads share this wrapper instead of holding messages_, which is destroyed with
    // the page.
    guarded_ = std::make_shared<platform::GuardedTarget>(messages_.get());
    resize(400, 360);
    load();
}

// The target is cleared first, because a load still running shares it and may post after the page
// has gone. Only then are the loads told to stop, without relying on their having ended.
GroupInfoPage::~GroupInfoPage() {
    guarded_->clear();
    stop_work();
    std::lock_guard hold(page_lock_);
    members_.clear();
}

// Taking a new number makes any earlier load stale, so when several overlap only the latest one
// fills the table.
void GroupInfoPage::load() {
    set_view(loading);
    start_guarded_load<group::CLoadGroupUserTh>(guarded_, scope_, group_.group_id, loads_.next());
}

// The payload is owned here and passed on to the method that uses it. For any other message it is
// freed on return.
intptr_t GroupInfoPage::handle(int msg, std::unique_ptr<platform::Payload> payload,
                               intptr_t lparam) {
    if (msg == platform::msg_group_members_loaded) take_members(std::move(payload), lparam);
    if (msg == platform::msg_group_notification) follow(std::move(payload));
    return 0;
}

void GroupInfoPage::take_members(std::unique_ptr<platform::Payload> payload, intptr_t result) {
    // Null when the payload is missing or of another type, so each later use tests it first.
    auto* received = dynamic_cast<group::ListPayload*>(payload.get());
    // A stale result must not touch the view, which now belongs to a newer load; only a failure of
    // the current load shows the failed state. The received records are released in both cases.
    if (result != 0 || loads_.stale(payload.get())) {
        if (!loads_.stale(payload.get())) set_view(failed);
        if (received) free_received(*received);
        return;
    }
    {
        std::lock_guard hold(page_lock_);
        set_view(shown_list);
        // Both are emptied under one lock, since the row indexes mean nothing against another
        // member vector.
        members_.clear();
        list_->clear();
        QIcon admin = resource_icon(QZ_RES_GROUP_ADMIN);
        if (admin.isNull()) admin = style()->standardIcon(QStyle::SP_DialogApplyButton);
        QIcon member = resource_icon(QZ_RES_FRIEND_ONLINE);  // a person
        if (member.isNull()) member = QIcon::fromTheme(QStringLiteral("avatar-default"));
        // A successful result without a list leaves the table empty rather than failed.
        if (received && received->list) {
            for (std::size_t i = 0; i < received->list->size(); ++i) {
                auto* m = group::record_at<group::GroupMember>(*received->list, i);
                if (!m) continue;
                // members_ keeps its own copy, because the received records are released at the
                // end.
                members_.push_back(*m);
                auto* row = new QTreeWidgetItem(
                    list_, {shown(m->user.user_name), shown(m->user.user_dname),
                            shown(m->user.user_code), shown(m->user.user_dcode)});
                row->setIcon(0, m->flag == 1 ? admin : member);
                row->setTextAlignment(0, Qt::AlignCenter);
                row->setTextAlignment(3, Qt::AlignCenter);
                // The index comes from members_, not from i, because null records are skipped. If
                // the second of three is null, the rows get 0 and 1 while i runs to 2.
                row->setData(0, Qt::UserRole, static_cast<int>(members_.size() - 1));
            }
        }
    }
    if (received) free_received(*received);
}

// Handles group pushes. Payloads of another type, other push flags and events that cannot be read
// are ignored.
void GroupInfoPage::follow(std::unique_ptr<platform::Payload> payload) {
    auto* push = dynamic_cast<GroupPushPayload*>(payload.get());
    if (!push || push->value.flag != shell::push_event) return;
    auto event = shell::read_group_event(push->value.msg);
    if (!event) return;
    switch (event->number) {
        case shell::event_group_changed:
            // Tested before texts[0] and texts[1] are read as the new name and notice.
            if (!event->changes_group()) return;
            group_.group_name = event->texts[0];
            group_.group_bulletin = event->texts[1];
            bulletin_->setPlainText(shown(group_.group_bulletin));
            break;
        case shell::event_member_added:
        case shell::event_member_removed:
        case shell::event_member_left:
            // The whole list is fetched again instead of changing one row. The rebuild clears the
            // table, so the selection is lost.
            load();
            break;
        default:
            break;
    }
}

// take_members() calls this with page_lock_ held; neither this method nor place_controls() takes
// that lock.
void GroupInfoPage::set_view(int state) {
    loading_.set(state, list_);
    place_controls();
}

// Returns a copy made under the lock, so the caller can keep it across a reload.
std::vector<group::GroupMember> GroupInfoPage::members() const {
    std::lock_guard hold(page_lock_);
    return members_;
}

std::vector<group::GroupMember> GroupInfoPage::selected() const {
    std::lock_guard hold(page_lock_);
    std::vector<group::GroupMember> out;
    for (QTreeWidgetItem* item : list_->selectedItems()) {
        int i = item->data(0, Qt::UserRole).toInt();
        // A row whose index lies outside members_ is left out instead of being read.
        if (i >= 0 && static_cast<std::size_t>(i) < members_.size()) out.push_back(members_[i]);
    }
    return out;
}

// Builds the menu afresh for the present role and selection. The previous menu is deleted here, so
// a pointer from an earlier call must not be kept.
QMenu* GroupInfoPage::context_menu() {
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(menu_id));
    auto add = [this](int command, const QString& text, QStyle::StandardPixmap icon) {
        QAction* a = menu_->addAction(style()->standardIcon(icon), text);
        a->setData(command);
        connect(a, &QAction::triggered, this, [this, command] { run_command(command); });
        return a;
    };
    // Others get only the refresh entry. Removal starts disabled and is enabled only if the
    // current row is selected and its record can be found.
    if (group_.role == shell::role_owner) {
        add(cmd_add, QStringLiteral("添加用户(&A)"), QStyle::SP_FileDialogNewFolder);
        QAction* remove = add(cmd_remove, QStringLiteral("删除用户(&D)"), QStyle::SP_TrashIcon);
        remove->setEnabled(false);
        // Enabled when the row under the click (the current one) is no administrator.
        if (QTreeWidgetItem* item = list_->currentItem(); item && item->isSelected()) {
            std::lock_guard hold(page_lock_);
            int i = item->data(0, Qt::UserRole).toInt();
            if (i >= 0 && static_cast<std::size_t>(i) < members_.size())
                remove->setEnabled(members_[i].flag != 1);
        }
    }
    add(cmd_refresh, QStringLiteral("刷新用户(&R)"), QStyle::SP_BrowserReload);
    return menu_;
}

// The role is tested again here because this can be called without going through the menu. Adding
// and removing do not reload the table themselves; it changes when a member event reaches follow()
// or on a refresh.
void GroupInfoPage::run_command(int command) {
    switch (command) {
        case cmd_add:
            if (group_.role == shell::role_owner)
                shell::add_group_members(modules_, group_.group_id, members());
            break;
        case cmd_remove: {
            if (group_.role != shell::role_owner) break;
            // A copy of the chosen records, so the removal does not depend on the table staying as
            // it is. With nothing selected, no call is made.
            auto chosen = selected();
            if (!chosen.empty()) shell::remove_group_members(group_.group_id, chosen);
            break;
        }
        case cmd_refresh:
            load();
            break;
        default:
            break;
    }
}

void GroupInfoPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_controls();
}

// QRect::bottom() is the last row inside the box, one less than top plus height. At 400 by 360 the
// box covers y 6 to 101, so the table starts at 107 and is 388 wide and 247 high. The limits at
// zero keep a very small page from producing negative sizes.
void GroupInfoPage::place_controls() {
    const int margin = 6;
    box_->setGeometry(margin, margin, std::max(0, width() - 2 * margin), box_->height());
    const int top = box_->geometry().bottom() + margin;
    const QRect area(margin, top, std::max(0, width() - 2 * margin),
                     std::max(0, height() - top - margin));
    list_->setGeometry(area);
    // The loading display is centred on the table's area, not on the whole page, so it stays clear
    // of the notice.
    loading_.centre_on(area);
}

}  // namespace ui
