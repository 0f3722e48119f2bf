/*
 * Joins a group's conversation pane to its two tab pages and to the group server's pushes.
 * Messages come in through messages_ and handle passes them to show_push, show_download or
 * straight to the pane; typed text leaves through send. A pushed event is written into the
 * conversation first, then passed on through page_events_ to the tab page it concerns. stop_work
 * sets going_, after which handle drops what arrives, and work_ended tells whether the files page
 * still has work running.
 */
#include "ui/groups/group_chat_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/chat/chat_sender.h"
#include "ui/groups/group_files_page.h"
#include "ui/groups/group_info_page.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

namespace ui {

namespace {

constexpr int32_t notice_twips = 196;
constexpr int32_t notice_colour = 0xC67809;
constexpr int32_t file_name_colour = 0xA8A8A8;

void tell(const char* text) {
    platform::prompts().message_box({platform::gbk(text), platform::gbk("提示"),
                                     platform::Icon::information, platform::Buttons::ok,
                                     platform::Answer::ok});
}

// A tab until its page is put in: empty, named for what it will hold.
// What the layout's margins and the tab control's frame take around a page.
constexpr int page_margin = 40;

QWidget* empty_page(const QString& name) {
    auto* page = new QWidget;
    page->setAccessibleName(name);
    return page;
}

}  // namespace

// Builds the window with two empty tabs in the order of the Page enum, since set_page and files()
// find them by index 0 and 1. The real pages come later: the files page needs this window's
// messages(), which exist only once this constructor has made them.
GroupChatWindow::GroupChatWindow(const shell::GroupEntry& group, shell::ModuleCalls& modules,
                                 shell::GroupIdentity me, QWidget* parent)
    : GroupChatSeam(parent, Qt::Dialog), group_(group), modules_(modules), me_(std::move(me)) {
    setObjectName(QStringLiteral("291"));
    setWindowTitle(shown(group_.group_name));

    const shell::ChatSelf self = shell::ChatSelf::from_session();
    ChatPane::Actions actions;
    actions.send = [this] { send(); };
    actions.close = [this] { pane_->close_window(true); };
    actions.history = [this] {
        platform::BusyCursor busy;
        modules_.run(shell::module_group_history, QZ_GROUP_HISTORY_OPEN, group_.group_id);
    };
    actions.link = [this](const QUrl& u) { link_clicked(u); };
    pane_ = new ChatPane(std::move(actions), self.division, self.user_code, this);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QString::number(tab_pages));
    for (const QString& name : {QStringLiteral("群组信息"), QStringLiteral("共享文件")})
        tabs_->addTab(
            empty_page(name),
            style()->standardIcon(name == QStringLiteral("群组信息") ? QStyle::SP_FileDialogInfoView
                                                                     : QStyle::SP_DirIcon),
            name);

    // The shared files get the room their page needs, so names are not cut to "会…".
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(pane_, 1);
    layout->addWidget(tabs_, 1);
    // Both halves have stretch 1, so the width is twice that of the files page plus the 40 its
    // surroundings take.
    resize(2 * (GroupFilesPage::default_width + page_margin), GroupFilesPage::default_height);

    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        },
        this);
    pane_->focus_input();
}

GroupChatWindow::~GroupChatWindow() {
    // Transfers are told to stop before the pages are deleted. The pages have to go in this body:
    // the files page posts to messages_, a member that is destroyed before Qt would delete the
    // child widgets.
    stop_work();
    // The pages go with the window; the history module hears that this group's window closed,
    // when it is loaded (a call only to close would load it, or fail and say so): it closes
    // only while it shows this group.
    delete tabs_;
    // files() and stop_work() test tabs_ for null, so a late call finds no pages instead of
    // deleted ones.
    tabs_ = nullptr;
    if (modules_.find_loaded(shell::module_group_history))
        modules_.run(shell::module_group_history, QZ_GROUP_HISTORY_CLOSE, group_.group_id);
}

// Null while the tab still holds its empty placeholder, and after the tabs are deleted; callers
// have to test it.
GroupFilesPage* GroupChatWindow::files() const {
    return tabs_ ? dynamic_cast<GroupFilesPage*>(tabs_->widget(1)) : nullptr;
}

// Asks both pages to stop and returns without waiting. It may be called more than once: the
// destructor calls it again after the window was retired.
void GroupChatWindow::stop_work() {
    going_ = true;
    if (GroupFilesPage* f = files()) f->stop_work();
    if (tabs_)
        if (auto* info = dynamic_cast<GroupInfoPage*>(tabs_->widget(0))) info->stop_work();
}

// Only the files page is asked. A window without one has nothing to wait for and counts as ended.
bool GroupChatWindow::work_ended() const {
    const GroupFilesPage* f = files();
    return !f || f->work_ended();
}

// Replaces the page at a tab's place. The icon and text are read first because removeTab loses
// them, and the old page is deleted by hand because removeTab leaves the widget alive. events
// belongs to the new page and has to live as long as the page stays in the tab.
void GroupChatWindow::set_page(Page which, QWidget* page, platform::MessageTarget* events) {
    const int at = which == files_page ? 1 : 0;
    const QIcon icon = tabs_->tabIcon(at);
    const QString text = tabs_->tabText(at);
    QWidget* old = tabs_->widget(at);
    tabs_->removeTab(at);
    delete old;
    tabs_->insertTab(at, page, icon, text);
    page_events_[at] = events;
}

QWidget* GroupChatWindow::page(Page which) const {
    return tabs_->widget(which == files_page ? 1 : 0);
}

void GroupChatWindow::open_chat() {
    showNormal();
    raise();
    activateWindow();
    pane_->focus_input();
}

// Takes over the name, bulletin and role, the parts that can change while the window is open; the
// group id stays, as sending and the history module go by it.
void GroupChatWindow::regroup(const shell::GroupEntry& g) {
    group_.group_name = g.group_name;
    group_.group_bulletin = g.group_bulletin;
    group_.role = g.role;
    setWindowTitle(shown(group_.group_name));
}

// Sends the typed text and waits for the server's answer. The input is cleared on result 0 alone,
// so after a failure the text is still there to send again.
void GroupChatWindow::send() {
    const TypedMessage typed = typed_message(*pane_->input_edit()->document());
    if (typed.text.empty()) return;
    // Text only: pictures in the input are not sent.
    const std::string content =
        shell::encode_text_content(pane_->format().size, pane_->format().colour, typed.text, {});
    // Stays -1 when the service is not there, which then reads as an ordinary send failure.
    int32_t result = -1;
    QPointer<GroupChatWindow> alive(this);
    {
        // The inner block ends the busy cursor before a message box can open.
        platform::BusyCursor busy;
        auto send_message = reinterpret_cast<qz_send_group_msg_fn>(wsclient::get_service(106));
        if (send_message)
            result =
                send_message(group_.group_id, content.data(), static_cast<int32_t>(content.size()));
    }
    if (result == -2) {
        tell("连接服务器失败，请稍后重试！");
    } else if (result != 0) {
        tell("发送信息失败！");
    } else {
        // No echo: the own message comes back from the group server like any other.
        pane_->clear_input();
    }
    // The box runs its own loop: the group or the connection may have gone meanwhile.
    if (!alive || going_) return;
    pane_->focus_input();
}

// Each branch checks the payload's real type with dynamic_cast, so a message with a missing or
// different payload is ignored.
intptr_t GroupChatWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t) {
    if (going_) return 0;
    if (msg == platform::msg_group_notification) {
        if (dynamic_cast<GroupPushPayload*>(payload.get()))
            show_push(std::unique_ptr<GroupPushPayload>(
                static_cast<GroupPushPayload*>(payload.release())));
    } else if (msg == platform::msg_chat_message) {
        // The entry already knows whether it is the user's own; a pushed chat message has to be
        // compared with me_ in show_push.
        if (auto* e = dynamic_cast<platform::PayloadOf<shell::ChatEntry>*>(payload.get())) {
            const shell::ChatContent c = shell::decode_chat_content(e->value.content);
            const std::string head =
                e->value.sender_name + " " + shell::chat_time_text(e->value.time) + "\r\n";
            pane_->show_text_message(c, e->value.content, head, head,
                                     e->value.self ? shell::colour_self : shell::colour_friend);
            pane_->scroll_to_bottom();
            pane_->apply_input_format(false);
        }
    } else if (msg == platform::msg_group_download_done) {
        if (auto* d = dynamic_cast<GroupDownloadPayload*>(payload.get()))
            show_download(d->value.path);
    }
    return 0;
}

// Writes a chat push or hands an event to show_event. After the event branch has moved push away,
// p refers to nothing this method may still use.
void GroupChatWindow::show_push(std::unique_ptr<GroupPushPayload> push) {
    {
        platform::BusyCursor busy;
        const shell::GroupPush& p = push->value;
        if (p.flag == shell::push_chat) {
            const shell::ChatContent c = shell::decode_chat_content(p.msg);
            const std::string head = p.user.user_name + " " + p.ctime + "\r\n";
            pane_->show_text_message(c, p.msg, head, head,
                                     me_.is(p) ? shell::colour_self : shell::colour_friend);
            pane_->scroll_to_bottom();
            pane_->apply_input_format(false);
        } else if (p.flag == shell::push_event) {
            show_event(std::move(push));
        }
    }
    // A window that is not visible is shown minimized, so the alert has a task bar entry to mark
    // and the input focus stays where it was.
    if (!isVisible()) showMinimized();
    QApplication::alert(this);
}

// Ignores what cannot be read and numbers outside event_member_added to event_file_deleted. The
// line and the group's new name are taken before push is moved on to a page.
void GroupChatWindow::show_event(std::unique_ptr<GroupPushPayload> push) {
    const std::optional<shell::GroupEvent> e = shell::read_group_event(push->value.msg);
    if (!e || e->number < shell::event_member_added || e->number > shell::event_file_deleted)
        return;
    const std::string line =
        platform::gbk("　　") + e->notice + " " + push->value.ctime + "\r\n\r\n";
    // For these events texts[0] is the group's name and texts[1] its bulletin; the title follows
    // at once.
    if (e->changes_group()) {
        group_.group_name = e->texts[0];
        group_.group_bulletin = e->texts[1];
        setWindowTitle(shown(group_.group_name));
    }
    conversation().append(line, chat_format(notice_twips, notice_colour));
    pane_->scroll_to_bottom();
    pane_->apply_input_format(false);
    // A dissolved group is announced in the conversation but not passed on to a page.
    if (e->number == shell::event_group_dissolved) return;
    const bool files =
        e->number == shell::event_file_shared || e->number == shell::event_file_deleted;
    // File events go to index 1, the files page, the others to index 0, the information page. A
    // tab without a target gets nothing.
    if (platform::MessageTarget* page = page_events_[files ? 1 : 0])
        page->post(platform::msg_group_notification, std::move(push));
}

// Writes the notice and ties the file's path to it. start is taken before the first append, so the
// entry added at the end covers the whole notice and link_clicked can get the path back from the
// link's position.
void GroupChatWindow::show_download(const std::filesystem::path& path) {
    const QTextCharFormat plain = chat_format(notice_twips, notice_colour);
    const int start = conversation().length();
    conversation().append(platform::gbk("　　您下载的文件  "), plain);
    const std::string name = shell::group_path_text(path.filename());
    const QTextCharFormat name_format = chat_format(shell::header_twips, file_name_colour);
    // What is no longer there is not offered for opening.
    std::error_code ec;
    // The error code form does not throw; a path that cannot be checked counts as missing and gets
    // plain text. Links are numbered qzfile:1, qzfile:2 and so on, so two downloads of the same
    // name remain separate links.
    if (std::filesystem::exists(path, ec))
        conversation().append_link(name, name_format,
                                   QStringLiteral("qzfile:%1").arg(++file_links_));
    else
        conversation().append(name, name_format);
    conversation().append(platform::gbk(" 已完成") + "\r\n\r\n", plain);
    conversation().add_entry(start, path.string());
    pane_->scroll_to_bottom();
    pane_->apply_input_format(false);
}

// Goes from the link's address to its range in the text, and from there to the path stored by
// show_download. An empty range means the address is not in the conversation.
void GroupChatWindow::link_clicked(const QUrl& url) {
    const auto [a, b] = conversation().link_range(url.toString());
    if (a == b) return;
    const std::string* path = conversation().entry_content(a, b);
    if (!path) return;
    // Opened by the desktop's association for its kind, never run.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*path)))) return;
    // A file that could not be opened loses its link but keeps its name in the text.
    conversation().remove_link(a, b, chat_format(shell::header_twips, file_name_colour));
    pane_->apply_input_format(false);
}

void GroupChatWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape)
        pane_->close_window(true);
    else
        GroupChatSeam::keyPressEvent(e);
}

// The pane decides what closing means; ignoring the event keeps Qt from closing the window by
// itself.
void GroupChatWindow::closeEvent(QCloseEvent* e) {
    pane_->close_window(false);
    e->ignore();
}

void GroupChatWindow::showEvent(QShowEvent* e) {
    GroupChatSeam::showEvent(e);
    pane_->focus_input();
}

// The window comes first because the files page is given its messages() for finished downloads.
// Each page's own messages() becomes the target for pushes, and set_page puts the page under the
// tab control, which then owns it.
std::unique_ptr<GroupChatWindow> make_group_chat_window(const shell::GroupEntry& group,
                                                        shell::ModuleCalls& modules,
                                                        shell::GroupIdentity me) {
    auto w = std::make_unique<GroupChatWindow>(group, modules, std::move(me));
    auto* info = new GroupInfoPage(group, modules);
    w->set_page(GroupChatWindow::info_page, info, &info->messages());
    auto* files = new GroupFilesPage(group, &w->messages());
    w->set_page(GroupChatWindow::files_page, files, &files->messages());
    return w;
}

}  // namespace ui
