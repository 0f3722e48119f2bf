/*
 * Shows a group's shared files, runs the commands on them and lists the running transfers. Results
 * of background work come back as messages: handle sends loaded lists to take_files, pushes to
 * follow and transfer news to the task list. rows_ holds the records and files_ the visible rows;
 * the two are joined by groupfile_id and have to change together, under lock_. stop_work starts a
 * shutdown without waiting and work_ended tells when it is complete. Code that goes on using the
 * page after a dialog asks still_here first.
 */
#include "ui/groups/group_files_page.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QUrl>

#include "group/threads.h"
#include "platform/files.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/groups/group_events.h"
#include "ui/groups/group_list_panel.h"
#include "ui/groups/group_page_loads.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

namespace ui {
namespace {

using platform::gbk;

// The list of shared files. It turns keys, right clicks, drags and drops into calls on the page,
// which does the work and checks the user's rights.
class FileList : public QTreeWidget {
  public:
    explicit FileList(GroupFilesPage* page) : QTreeWidget(page), page_(page) {
        setAcceptDrops(true);
        setDragEnabled(true);
        setDragDropMode(QAbstractItemView::DragDrop);
    }

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override {
        // A right click on an unselected row selects that row alone, one on a selected row keeps a
        // multiple selection, and one on empty space clears it. This comes before context_menu,
        // which picks its items by the selection.
        if (QTreeWidgetItem* item = itemAt(e->pos()); item && !item->isSelected())
            setCurrentItem(item);
        if (!itemAt(e->pos())) clearSelection();
        if (QMenu* m = page_->context_menu()) m->popup(e->globalPos());
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->matches(QKeySequence::Copy)) {
            // The clipboard takes ownership of the data. With nothing selected its present
            // contents are left alone.
            if (!selectedItems().isEmpty())
                QApplication::clipboard()->setMimeData(page_->copy_selected());
        } else if (e->matches(QKeySequence::Paste)) {
            page_->paste(QApplication::clipboard()->mimeData());
        } else if (e->key() == Qt::Key_Delete) {
            page_->run_command(GroupFilesPage::cmd_delete);
        } else {
            QTreeWidget::keyPressEvent(e);
        }
    }
    // Offers a copy only, so a receiver cannot ask for a move. The files are downloaded when the
    // receiver reads the file list, not when the drag starts.
    void startDrag(Qt::DropActions) override {
        if (selectedItems().isEmpty()) return;
        auto* drag = new QDrag(this);
        drag->setMimeData(page_->copy_selected());
        drag->exec(Qt::CopyAction);
    }
    // Files dragged from a group file list are not shared again.
    static bool acceptable(const QMimeData* d) {
        return d && d->hasUrls() &&
               !d->hasFormat(QString::fromLatin1(GroupFilesPage::private_format));
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (acceptable(e->mimeData()))
            e->acceptProposedAction();
        else
            e->ignore();
    }
    // Drop acceptance depends on the data alone, not on the row under the pointer as in the stock
    // tree, so files can be dropped anywhere on the list.
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (acceptable(e->mimeData()))
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void dropEvent(QDropEvent* e) override {
        // paste also refuses plain members, and returns true when at least one upload was taken;
        // only then is the drop reported as accepted.
        if (acceptable(e->mimeData()) && page_->paste(e->mimeData()))
            e->acceptProposedAction();
        else
            e->ignore();
    }

  private:
    GroupFilesPage* page_;
};

// The list of running transfers; its menu can cancel the current one.
class TaskList : public QTreeWidget {
  public:
    explicit TaskList(GroupFilesPage* page) : QTreeWidget(page), page_(page) {}

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override {
        // A click beside the rows leaves the current row as it is, so the menu can still offer to
        // cancel that one.
        if (QTreeWidgetItem* item = itemAt(e->pos())) setCurrentItem(item);
        if (QMenu* m = page_->task_menu()) m->popup(e->globalPos());
    }

  private:
    GroupFilesPage* page_;
};

// The desktop's icon for the kind of a shared file, known by its name; the generic one when
// the desktop has none.
QIcon file_icon(const group::GroupFile& f) {
    QFileIconProvider icons;
    // A file type other than 0 is a folder.
    if (f.file_type != 0) return icons.icon(QFileIconProvider::Folder);
    const QIcon generic = icons.icon(QFileIconProvider::File);
    // Matching by extension alone needs no file on disk, as the shared file has not been
    // downloaded. The search goes from the exact type's icon to its generic icon to the plain file
    // icon.
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(shown(f.file_name), QMimeDatabase::MatchExtension);
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), generic));
}

QString command_text(int command) {
    switch (command) {
        case GroupFilesPage::cmd_upload:
            return QStringLiteral("上传(&U)");
        case GroupFilesPage::cmd_download:
            return QStringLiteral("下载(&O)");
        case GroupFilesPage::cmd_delete:
            return QStringLiteral("删除(&D)");
        case GroupFilesPage::cmd_refresh:
            return QStringLiteral("刷新(&R)");
        case GroupFilesPage::cmd_cancel:
            return QStringLiteral("取消(&S)");
        default:
            return {};
    }
}

}  // namespace

// To be asked after anything that runs an event loop, such as a dialog: the page may have been
// deleted, which empties the QPointer, or told to stop while it still exists.
bool GroupFilesPage::still_here(const QPointer<GroupFilesPage>& page) {
    return page && !page->going();
}

// Builds the controls, then the message target, and starts the first load last. load() lays out
// the lists and the loading display, and its loader posts to guarded_, so these have to exist by
// then. chat_window may be null; finished downloads are then not passed on.
GroupFilesPage::GroupFilesPage(const shell::GroupEntry& group, platform::MessageTarget* chat_window,
                               QWidget* parent)
    : QWidget(parent), group_(group), chat_(chat_window) {
    setObjectName(QStringLiteral("306"));
    files_ = new FileList(this);
    files_->setObjectName(QString::number(file_list));
    files_->setAccessibleName(QStringLiteral("共享文件"));
    files_->setRootIsDecorated(false);
    files_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    files_->setSelectionBehavior(QAbstractItemView::SelectRows);
    files_->setHeaderLabels(
        {QStringLiteral("文件名称"), QStringLiteral("文件大小"), QStringLiteral("时间")});
    // The name takes what the size and the time leave: no column is cut, no scroll bar sideways.
    files_->header()->setStretchLastSection(false);
    files_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    files_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    files_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    files_->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    files_->headerItem()->setTextAlignment(2, Qt::AlignCenter);
    // A double click leaves its row selected, which is the selection cmd_download works on.
    connect(files_, &QTreeWidget::itemDoubleClicked, this, [this] { run_command(cmd_download); });

    task_label_ = new QLabel(QStringLiteral("任务列表:"), this);
    task_label_->setObjectName(QString::number(task_label));
    tasks_ = new TaskList(this);
    tasks_->setObjectName(QString::number(task_list));
    tasks_->setAccessibleName(QStringLiteral("任务列表"));
    tasks_->setRootIsDecorated(false);
    tasks_->setHeaderLabels({QStringLiteral("文件名称"), QStringLiteral("进度")});
    tasks_->header()->setStretchLastSection(false);
    tasks_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tasks_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    task_label_->hide();
    tasks_->hide();

    loading_ = list_loading(this, animation, 72, retry_button, [this] { load(); });

    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        },
        this);
    guarded_ = std::make_shared<platform::GuardedTarget>(messages_.get());
    resize(default_width, default_height);
    load();
}

GroupFilesPage::~GroupFilesPage() {
    // Cleared before the rest goes, so a loader that ends from here on no longer reaches
    // messages_.
    guarded_->clear();
    stop_work();
    // A thread still running may be waiting for this thread: it is left to end on its own,
    // holding only what it shares with the page.
    for (auto& w : workers_) {
        // Joining an ended thread returns at once. A std::thread destroyed while neither joined
        // nor detached would terminate the program.
        if (w.ended->load())
            w.thread.join();
        else
            w.thread.detach();
    }
    std::lock_guard hold(lock_);
    running_.clear();
    rows_.clear();
    // Folders still listed here were not given back by a CopiedFiles; once the page is gone nobody
    // else removes them.
    for (auto& folder : copies_) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// Stops the list request through the scope and the transfers through the task book. It does not
// wait; work_ended has to be asked afterwards. The destructor calls it again, so a second call has
// to be harmless.
void GroupFilesPage::stop_work() {
    scope_->stop();
    tasks_book_.stop_all();
}

// drop_list waits in an event loop with this page on its stack, so the page must not be deleted
// while in_drop_list_ is set, even if its workers have ended. With no workers the second test is
// true.
bool GroupFilesPage::work_ended() const {
    return !in_drop_list_ &&
           std::all_of(workers_.begin(), workers_.end(), [](auto& w) { return w.ended->load(); });
}

// Used for the first load, the retry button and the refresh command. Each load takes a new number
// from loads_, by which take_files tells an overtaken result from the current one.
void GroupFilesPage::load() {
    set_view(loading);
    start_guarded_load<group::CLoadGroupFileTh>(guarded_, scope_, group_.group_id, loads_.next());
}

intptr_t GroupFilesPage::handle(int msg, std::unique_ptr<platform::Payload> payload,
                                intptr_t lparam) {
    switch (msg) {
        case platform::msg_group_files_loaded:
            take_files(std::move(payload), lparam);
            break;
        case platform::msg_group_notification:
            follow(std::move(payload));
            break;
        case platform::msg_group_task_texts: {
            auto* t = dynamic_cast<platform::PayloadOf<TaskText>*>(payload.get());
            std::lock_guard hold(lock_);
            // Tasks are matched by address. A text that arrives after its task has left running_
            // finds no row and is dropped.
            for (auto& r : running_)
                if (t && r.task.get() == t->value.task) r.row->setText(1, shown(t->value.text));
            break;
        }
        case platform::msg_group_task_ended: {
            auto* t = dynamic_cast<platform::PayloadOf<TaskText>*>(payload.get());
            // The row is ended first, then finished threads are collected; that second step runs
            // even when the message names no task.
            if (t && t->value.task) end_task(t->value.task);
            reap_workers();
            break;
        }
        case platform::msg_group_download_done: {
            auto* done = dynamic_cast<GroupDownloadPayload*>(payload.get());
            // Read before the payload is moved on to the chat window. A missing payload counts as
            // reported and opens no box.
            const bool reported = !done || done->value.reported;
            // Through the page: a worker never holds the chat window, which may go first.
            if (going()) break;
            if (chat_) chat_->post(msg, std::move(payload), lparam);
            // Nothing of the page is touched after the box.
            if (!reported)
                platform::prompts().message_box({gbk("文件已下载，但向群服务器报告下载失败！"),
                                                 gbk("提示"), platform::Icon::information,
                                                 platform::Buttons::ok, platform::Answer::ok});
            break;
        }
        default:
            break;
    }
    return 0;
}

// Takes over a finished load. A stale result changes neither view nor rows, and a failed one shows
// the failed view and keeps the old records; in each case the received list is still freed at the
// end.
void GroupFilesPage::take_files(std::unique_ptr<platform::Payload> payload, intptr_t result) {
    auto* received = dynamic_cast<group::ListPayload*>(payload.get());
    if (loads_.stale(payload.get())) {
    } else if (result != 0) {
        set_view(failed);
    } else {
        set_view(shown_list);
        std::lock_guard hold(lock_);
        // Records and visible rows are cleared together, so no row is left without its record. An
        // empty or missing list leaves an empty view, which is not a failure.
        rows_.clear();
        files_->clear();
        if (received && received->list)
            for (std::size_t i = 0; i < received->list->size(); ++i)
                if (auto* f = group::record_at<group::GroupFile>(*received->list, i)) add_row(*f);
    }
    if (received) free_received(*received);
}

// Adds a record and its visible row. take_files and follow call this with lock_ already held, so
// lock_ has to be one that the same thread can take again.
void GroupFilesPage::add_row(const group::GroupFile& f) {
    std::lock_guard hold(lock_);
    rows_.push_back(f);
    auto* row = new QTreeWidgetItem(
        files_, {shown(f.file_name), QString::fromLatin1(shell::group_file_size_text(f.file_size)),
                 shown(f.ctime)});
    row->setIcon(0, file_icon(f));
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(2, Qt::AlignCenter);
    // The id is the row's link to its record: selected() and follow look it up here, so neither
    // depends on the order of the rows.
    row->setData(0, Qt::UserRole, f.groupfile_id);
}

// Keeps the list in step with the group's events without a new load. Pushes that are no events, or
// cannot be read, are ignored.
void GroupFilesPage::follow(std::unique_ptr<platform::Payload> payload) {
    auto* push = dynamic_cast<GroupPushPayload*>(payload.get());
    if (!push || push->value.flag != shell::push_event) return;
    auto event = shell::read_group_event(push->value.msg);
    if (!event) return;
    std::lock_guard hold(lock_);
    const int32_t id = event->file.groupfile_id;
    auto known = [&] {
        return std::any_of(rows_.begin(), rows_.end(),
                           [&](auto& r) { return r.groupfile_id == id; });
    };
    // A load may already have brought the file before its push arrives; the id test keeps it from
    // being listed twice. An event without full file data adds nothing.
    if (event->number == shell::event_file_shared && event->complete && !known()) {
        group::GroupFile f;
        f.groupfile_id = id;
        f.file_sid = event->file.file_sid;
        f.file_id = event->file.file_id;
        f.file_name = event->file.file_name;
        f.file_size = event->file.file_size;
        f.file_type = event->file.file_type;
        f.file_md5 = event->file.file_md5;
        f.user = push->value.user;
        f.ctime = push->value.ctime;
        add_row(f);
    } else if (event->number == shell::event_file_deleted) {
        // Transfers of the deleted file are stopped before its record and its row go.
        tasks_book_.stop_file(id);
        std::erase_if(rows_, [&](auto& r) { return r.groupfile_id == id; });
        // Counts down because deleting a row moves the later ones up. With rows 0 to 4, deleting
        // row 3 makes row 4 the new row 3, and that one has been checked already.
        for (int i = files_->topLevelItemCount() - 1; i >= 0; --i)
            if (files_->topLevelItem(i)->data(0, Qt::UserRole).toInt() == id)
                delete files_->topLevelItem(i);
    }
}

void GroupFilesPage::set_view(int v) {
    loading_.set(v, files_);
    place_controls();
}

std::vector<group::GroupFile> GroupFilesPage::files() const {
    std::lock_guard hold(lock_);
    return rows_;
}

// Returns copies in the order of the list's selection, so the caller can keep them while a dialog
// is open and the rows change. A row whose id has no record adds nothing.
std::vector<group::GroupFile> GroupFilesPage::selected() const {
    std::lock_guard hold(lock_);
    std::vector<group::GroupFile> out;
    for (QTreeWidgetItem* item : files_->selectedItems()) {
        int id = item->data(0, Qt::UserRole).toInt();
        for (auto& r : rows_)
            if (r.groupfile_id == id) out.push_back(r);
    }
    return out;
}

// Builds the menu afresh for the present role and selection. It belongs to the page and lives
// until the next call of this method or task_menu, which share menu_. A plain member with nothing
// selected gets refresh alone; another role with a selection gets all four items.
QMenu* GroupFilesPage::context_menu() {
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(menu_id));
    const bool any = !files_->selectedItems().isEmpty();
    const bool owner = group_.role != shell::role_member;
    const std::pair<int, QStyle::StandardPixmap> items[] = {
        {cmd_upload, QStyle::SP_ArrowUp},
        {cmd_download, QStyle::SP_ArrowDown},
        {cmd_delete, QStyle::SP_TrashIcon},
        {cmd_refresh, QStyle::SP_BrowserReload}};
    for (auto [command, icon] : items) {
        if ((command == cmd_upload || command == cmd_delete) && !owner) continue;
        if ((command == cmd_download || command == cmd_delete) && !any) continue;
        QAction* a = menu_->addAction(style()->standardIcon(icon), command_text(command));
        a->setData(command);
        connect(a, &QAction::triggered, this, [this, c = command] { run_command(c); });
    }
    return menu_;
}

QMenu* GroupFilesPage::task_menu() {
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(menu_id));
    // A row can stay current after its selection was cleared, so both are tested.
    if (tasks_->currentItem() && tasks_->currentItem()->isSelected()) {
        QAction* a = menu_->addAction(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                      command_text(cmd_cancel));
        a->setData(int(cmd_cancel));
        connect(a, &QAction::triggered, this, [this] { run_command(cmd_cancel); });
    }
    return menu_;
}

// Menu, keys and double click end up here. The role and selection are tested again because the
// Delete key and the double click do not pass through the menu's choice of items.
void GroupFilesPage::run_command(int command) {
    const bool owner = group_.role != shell::role_member;
    switch (command) {
        case cmd_upload: {
            if (!owner) break;
            QPointer<GroupFilesPage> alive(this);
            auto path = platform::prompts().open_file_or_folder(
                gbk("上传"), std::filesystem::current_path().string());
            if (path && still_here(alive)) upload(*path);
            break;
        }
        case cmd_download: {
            // Saves one file to a chosen folder; with none or several selected nothing happens.
            if (selected().size() != 1) break;
            QPointer<GroupFilesPage> alive(this);
            auto folder = platform::prompts().browse_folder(
                gbk("请选择文件的路径"), std::filesystem::current_path().string());
            if (folder && still_here(alive)) download_to(*folder);
            break;
        }
        case cmd_delete:
            if (owner && !selected().empty()) delete_selected();
            break;
        case cmd_refresh:
            load();
            break;
        case cmd_cancel: {
            std::lock_guard hold(lock_);
            for (auto& r : running_)
                if (r.row == tasks_->currentItem()) r.task->go_on = 0;
            break;
        }
        default:
            break;
    }
}

void GroupFilesPage::delete_selected() {
    // Taken before the question: pushes are handled while the box is open and may change the rows,
    // but what was chosen then is what gets deleted.
    auto chosen = selected();
    QPointer<GroupFilesPage> alive(this);
    auto answer = platform::prompts().message_box(
        {gbk("是否删除选中的文件？"), gbk("提示"), platform::Icon::question,
         platform::Buttons::ok_cancel, platform::Answer::cancel});
    if (answer != platform::Answer::ok || !still_here(alive)) return;
    wsclient::RecordList list;
    // The service gets a list of pointers to copies made for this call; they are freed right after
    // it returns.
    for (auto& f : chosen) list.push_back(new group::GroupFile(f));
    auto remove = reinterpret_cast<qz_delete_group_files_fn>(
        wsclient::get_service(QZ_SLOT_DELETE_GROUP_FILES));
    platform::prompts().set_busy(true);
    int r = remove(group_.group_id, reinterpret_cast<const qz_record_list*>(&list), nullptr, 0);
    platform::prompts().set_busy(false);
    for (auto* f : list) delete f;
    // The rows are not touched here on success either. They go when the group's event_file_deleted
    // reaches follow.
    if (r == -1)
        platform::prompts().message_box({gbk("删除群文件失败！"), gbk("提示"),
                                         platform::Icon::information, platform::Buttons::ok,
                                         platform::Answer::ok});
    else if (r == -2)
        shell::show_group_server_unreachable();
}

// Shows the task list while there are tasks and makes room for it.
void GroupFilesPage::show_tasks() {
    const bool show = !running_.empty();
    // isVisible() is also false when the whole page is in a hidden tab, so it is not enough alone.
    // If the last task ends there, show and isVisible() are both false, but isHidden() is false
    // too, so the method goes on and hides the list.
    if (show == tasks_->isVisible() && show == !tasks_->isHidden()) return;
    task_label_->setVisible(show);
    tasks_->setVisible(show);
    place_controls();
}

void GroupFilesPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_controls();
}

// Places the lists by hand, as the page has no layout. It goes by isHidden(), the task list's own
// state, so the result is also right before the page is first shown.
void GroupFilesPage::place_controls() {
    const int m = 6;
    const bool tasks = !tasks_->isHidden();
    const int task_height = 115;
    const int list_bottom = height() - m - shell::group_task_room(height() - 2 * m, tasks);
    // A page smaller than its margins gives an empty area instead of a negative size.
    QRect area(m, m, std::max(0, width() - 2 * m), std::max(0, list_bottom - m));
    files_->setGeometry(area);
    if (tasks) {
        // At the bottom; over a short list that kept its height.
        const int top = height() - m - task_height;
        task_label_->setGeometry(m, top + 4, width() - 2 * m, 18);
        tasks_->setGeometry(m, top + 24, width() - 2 * m, task_height - 24);
        // The two may overlap the file list, so they are lifted above it.
        task_label_->raise();
        tasks_->raise();
    }
    loading_.centre_on(area);
}

}  // namespace ui
