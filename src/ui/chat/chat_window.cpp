/*
 * Runs a one-to-one conversation window. Typed input is encoded, shown in the pane and passed to
 * sends_, while arriving entries and file-task progress come in through handle. A friend's file
 * offer is shown as a link; a click goes from the link to the stored message around it and on to
 * start_download, which questions the server and the person before a task starts. Tasks work on
 * copies of their data and report by message, naming the conversation line they belong to by its
 * id. Sends and tasks share one scope, which stop_work stops.
 */
#include "ui/chat/chat_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "shell/poller.h"
#include "shell/services.h"
#include "transfer/download.h"
#include "ui/chat/picture_viewer.h"
#include "wsclient/errors.h"
#include "wsclient/messages.h"

namespace ui {

namespace {

constexpr int32_t module_history = 0x10000004;

QString q(std::string_view gbk) {
    return QString::fromStdString(platform::utf8_lossy(gbk));
}

// The text is converted as it stands first; only a TextError sends it through utf8_lossy, the step
// q uses for GBK bytes, before a second conversion.
std::string gbk_of(const std::string& native) {
    try {
        return platform::gbk(native);
    } catch (const platform::TextError&) {
        return platform::gbk(platform::utf8_lossy(native));
    }
}

// The text must already be GBK, while the caption is converted here, so callers pass the caption
// as a plain literal.
platform::Answer ask(const std::string& text, const char* caption, platform::Icon icon,
                     platform::Buttons buttons = platform::Buttons::ok,
                     platform::Answer default_answer = platform::Answer::ok) {
    return platform::prompts().message_box(
        {text, platform::gbk(caption), icon, buttons, default_answer});
}

}  // namespace

// sends_ is built from task_windows_.scope, so task_windows_ has to be declared before it in the
// class. build comes last because it reads host_ and self_.
ChatWindow::ChatWindow(ChatHost& host, QWidget* parent)
    : ChatWindowSeam(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      host_(host),
      self_(shell::ChatSelf::from_session()),
      sends_(task_windows_.scope) {
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        });
    task_windows_.chat = std::make_shared<platform::GuardedTarget>(messages_.get());
    task_windows_.main = host_.main_window();
    build();
}

ChatWindow::ChatWindow(std::unique_ptr<ChatHost> host, QWidget* parent)
    : ChatWindow(*host, parent) {
    // host_ already refers to the object; moving the pointer changes its owner, not its address,
    // so the reference stays good.
    owned_host_ = std::move(host);
}

void ChatWindow::rename(const shell::Friend& f) {
    setWindowTitle(q(f.shown_name()));
}

ChatWindow::~ChatWindow() {
    // No event loop here: stopped work asks nobody and unblocks its sockets, so the joins of
    // the members that follow end at once.
    stop_work();
    // Tasks may still hold copies of task_windows_, and the target inside wraps a bare pointer to
    // messages_, so it is cleared before that member goes.
    task_windows_.chat->clear();
}

void ChatWindow::stop_work() {
    task_windows_.scope->stop();
}

bool ChatWindow::work_finished() {
    // Joining waits until both sides report they are done, so polling this from the UI thread does
    // not stall on a running transfer.
    if (!sends_.idle() || !tasks_.all_done()) return false;
    tasks_.join(false);
    return true;
}

// This does not call stop_work itself: unless the scope was stopped before, it lasts as long as
// the sends and transfers do.
void ChatWindow::finish_background_work() {
    // The threads may ask the person something, which the UI thread answers: keep serving.
    while (!work_finished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // A thread may have posted its last report just before it ended; whatever is still queued for
    // messages_ is delivered now.
    QCoreApplication::sendPostedEvents(messages_.get());
}

void ChatWindow::build() {
    setObjectName(QStringLiteral("148"));
    setWindowTitle(q(host_.partner_shown_name()));
    setAcceptDrops(true);

    ChatPane::Actions actions;
    actions.send = [this] { send(); };
    actions.close = [this] { close_storing(); };
    actions.history = [this] { history(); };
    actions.link = [this](const QUrl& u) { link_clicked(u); };
    actions.picture = [this](int index) { view_picture(index); };
    pane_ = new ChatPane(std::move(actions), self_.division, self_.user_code, this);
    auto* shot_b = new QPushButton(QStringLiteral("截图(&A)"));
    shot_b->setObjectName(QString::number(screenshot_button));
    shot_b->setAutoDefault(false);
    pane_->add_tool(shot_b);
    connect(shot_b, &QPushButton::clicked, this, &ChatWindow::screenshot);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pane_);
    resize(520, 480);
    pane_->focus_input();
}

void ChatWindow::open_chat() {
    // showNormal also restores a minimised window, which a plain show would leave minimised.
    showNormal();
    raise();
    activateWindow();
    pane_->focus_input();
}

void ChatWindow::send() {
    // This is a copy. When a check below refuses the message, the input keeps its text and its
    // pictures at their original size for another try.
    TypedMessage typed = typed_message(*pane_->input_edit()->document());
    if (typed.empty()) return;
    // Nothing is echoed of a message that would not arrive as typed.
    if (typed.unrepresentable) {
        ask(platform::gbk("输入的文字中有无法使用的字符！"), "提示", platform::Icon::warning);
        return;
    }
    if (!fit_pictures(typed, wsclient::chat_content_limit)) {
        ask(platform::gbk("消息中的图片太多太大，无法发送！"), "提示", platform::Icon::warning);
        return;
    }
    // One encoded string is both shown and sent, and the shown line takes its time from the
    // message, so the person sees the content and time the friend is sent. The echo does not wait
    // for the outcome of sending.
    std::string content = shell::encode_text_content(pane_->format().size, pane_->format().colour,
                                                     typed.text, typed.pictures);
    wsclient::ChatMessage m =
        shell::chat_message(host_.partner(), self_, content, shell::server_time());
    show_message(self_.user_name, content, m.time, true);
    pane_->clear_input();
    pane_->focus_input();
    sends_.send(std::move(m));
}

void ChatWindow::show_message(const std::string& sender_name, const std::string& content,
                              int32_t time, bool self) {
    const shell::ChatContent c = shell::decode_chat_content(content);
    const std::string when = shell::chat_time_text(time);
    const std::string shown = self ? self_.user_name : host_.partner_shown_name();
    // The offer path is tried only when the pane returns false for the content; anything else it
    // declines adds no line.
    if (!pane_->show_text_message(c, content, sender_name + " " + when + "\r\n",
                                  shown + " " + when + "\r\n",
                                  self ? shell::colour_self : shell::colour_friend) &&
        c.format == shell::content_structured && c.kind == shell::kind_file_offer)
        show_offer(sender_name, c, content, time, self);
    pane_->scroll_to_bottom();
    pane_->apply_input_format(false);
}

void ChatWindow::show_offer(const std::string&, const shell::ChatContent& c,
                            const std::string& content, int32_t time, bool self) {
    if (!c.offer) return;
    const transfer::OfferContent& o = *c.offer;
    const int start = conversation().length();
    const std::string when = shell::chat_time_text(time) + "\r\n";
    const QTextCharFormat plain = chat_format(shell::header_twips, 0);
    if (self) {
        conversation().append(when, chat_format(shell::header_twips, shell::colour_self));
        conversation().append(platform::gbk("您向") + host_.partner_shown_name() +
                                  platform::gbk("发送文件 ") + o.file_name +
                                  platform::gbk(" 成功!") + "\r\n\r\n",
                              plain);
    } else {
        std::optional<std::string> del_flag;
        {
            // The server is asked before anything is appended, so an answer that fails to come
            // leaves the conversation as it was. The inner block ends the busy cursor right after
            // the call.
            platform::BusyCursor busy;
            del_flag = shell::offer_still_valid(o.file_server, o.send_msg_id);
        }
        if (!del_flag) return;
        conversation().append(when, chat_format(shell::header_twips, shell::colour_friend));
        conversation().append(host_.partner_shown_name() + platform::gbk("向您发来一个文件") + " ",
                              plain);
        const QTextCharFormat name = chat_format(shell::offer_name_twips, 0);
        // An offer is tied to its sender: only the friend's own server holds the friend's files.
        if (*del_flag != "1" && o.file_server == host_.partner().server_id)
            conversation().append_link(o.file_name, name,
                                       QStringLiteral("qzoffer:%1").arg(++offer_links_));
        else
            conversation().append(o.file_name, name);
        conversation().append(" \r\n\r\n", plain);
    }
    // The raw content is kept so that a click can decode the offer again. The time line before the
    // link and the breaks after it put the link strictly inside the entry, as entry_content
    // requires.
    conversation().add_entry(start, content);
}

void ChatHost::open_with_desktop(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

QString ChatHost::choose_picture_file(QWidget* over) {
    return QFileDialog::getSaveFileName(over, QStringLiteral("另存为..."), QString(),
                                        QStringLiteral("PNG (*.png)"));
}

void ChatWindow::open_fetched(const QUrl& url) {
    bool ok = false;
    const size_t n = url.path().toULongLong(&ok);
    // Links count from 1: qzopen:3 means fetched_[2]. Zero is refused because n - 1 would wrap.
    if (!ok || n < 1 || n > fetched_.size()) return;
    const std::filesystem::path path(fetched_[n - 1]);
    const bool folder = url.scheme() == QStringLiteral("qzfolder");
    std::error_code ec;
    const std::filesystem::path target = folder ? path.parent_path() : path;
    // With ec the check does not throw; a path that cannot be examined is reported like a missing
    // one.
    if (!std::filesystem::exists(target, ec)) {
        ask(platform::gbk("找不到 ") + gbk_of(target.string()) +
                platform::gbk("，它已被移走或删除。"),
            "提示", platform::Icon::warning);
        return;
    }
    // The desktop opens documents; a program or launcher that came over the network is
    // never started from here.
    const auto perms = std::filesystem::status(target, ec).permissions();
    // Directories are exempt because their execute bits only mean they can be entered. For a file
    // one such bit is enough: mode 0644 opens, 0755 is refused, and so is a .desktop file whatever
    // its mode.
    const bool runnable =
        !std::filesystem::is_directory(target, ec) &&
        ((perms & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                   std::filesystem::perms::others_exec)) != std::filesystem::perms::none ||
         target.extension() == ".desktop");
    if (runnable) {
        ask(platform::gbk("这是一个可以运行的文件，不从这里打开；请在它的文件夹中查看。"), "提示",
            platform::Icon::warning);
        return;
    }
    host_.open_with_desktop(QUrl::fromLocalFile(QString::fromStdString(target.string())));
}

void ChatWindow::view_picture(int index) {
    const auto& pictures = conversation().full_pictures();
    // Also turns away the -1 that picture_at gives where there is no picture.
    if (index < 0 || index >= static_cast<int>(pictures.size())) return;
    auto* viewer = new PictureViewer(
        pictures[index], [this](QWidget* over) { return host_.choose_picture_file(over); }, this);
    viewer->show();
    viewer->raise();
}

void ChatWindow::link_clicked(const QUrl& url) {
    // These two carry a number into fetched_ and need no message; other links are looked up in the
    // conversation.
    if (url.scheme() == QStringLiteral("qzopen") || url.scheme() == QStringLiteral("qzfolder")) {
        open_fetched(url);
        return;
    }
    const QString href = url.toString();
    QTextCursor link = conversation().link_cursor(href);
    if (link.isNull()) return;
    // The href holds no more than a counter, so the offer itself comes from the content stored
    // with the surrounding entry.
    const std::string* content =
        conversation().entry_content(link.selectionStart(), link.selectionEnd());
    if (!content) return;
    const shell::ChatContent c = shell::decode_chat_content(*content);
    if (c.kind != shell::kind_file_offer || !c.offer) return;
    start_download(link, *c.offer);
}

// The link stays when the details cannot be had or the folder chooser is cancelled, so the person
// can click again. It goes when the offer is void, when a name clash is declined, and once the
// download has started.
void ChatWindow::start_download(QTextCursor link, const transfer::OfferContent& offer) {
    std::optional<shell::OfferRow> row;
    {
        platform::BusyCursor busy;
        row = shell::offer_details(offer.file_server, offer.send_msg_id);
    }
    if (!row) return;
    // The boxes and the chooser below are modal: progress lines change meanwhile, and the
    // link's cursor moves with them.
    auto remove_link = [&] {
        conversation().remove_link(link);
        pane_->apply_input_format(false);
    };
    // A name that is no single plain component would land outside the chosen folder.
    std::string name;
    try {
        name = transfer::checked_name(row->file_name, wsclient::err_download_refused);
    } catch (const wsclient::QZException&) {
        // Marking the row deleted sends a refused name down the void-offer branch below, which
        // returns before the still empty name is used.
        row->del_flag = "1";
    }
    if (row->del_flag == "1" || row->from_server_id != host_.partner().server_id) {
        ask(shell::void_offer_text(), "提示", platform::Icon::warning);
        remove_link();
        return;
    }
    const std::string folder_key = self_.user_code + "PelkCfg@CurDir";
    auto folder = platform::prompts().browse_folder(platform::gbk("请选择文件的路径"),
                                                    shell::config_get(folder_key).value_or(""));
    if (!folder || folder->empty()) return;
    // Stored as soon as it is picked, so the next chooser starts here even if the name question
    // below is answered no.
    shell::config_set(folder_key, *folder);

    std::string chosen = name;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(*folder) / name, ec)) {
        const std::string question =
            platform::gbk("此文件夹 ") + row->file_name + platform::gbk(" 已存在，是否继续？");
        if (ask(question, "提示", platform::Icon::warning, platform::Buttons::yes_no,
                platform::Answer::no) != platform::Answer::yes) {
            remove_link();
            return;
        }
        // A yes does not reuse the taken name directly: free_name supplies the one to write to.
        chosen = shell::free_name(*folder, name, row->type != 0);
    }
    std::string dir = *folder;
    // back() needs a non-empty string, which the folder check above ensures.
    if (dir.back() != '/') dir += '/';

    shell::FileTask task;
    task.name = dir + chosen;
    task.folder = dir;
    task.peer = host_.partner();
    task.direction = shell::TaskDirection::download;
    task.sender_server = row->from_server_id;
    task.download_file_id = row->file_id;
    task.md5 = row->md5;
    task.record_id = row->id;
    task.item_type = row->type;
    // The line is added before the task starts, because the task carries its id and handle uses
    // that id to place the progress reports.
    task.line = add_task_line(task.direction, task.shown_name());
    // The task and the windows are captured by value, so the work does not depend on this
    // function's locals or on the window object.
    tasks_.start([task, windows = task_windows_] { shell::run_download(task, windows); });
    remove_link();
}

int64_t ChatWindow::add_task_line(shell::TaskDirection d, const std::string& shown_name) {
    const int64_t id =
        conversation().add_task_line(shell::task_line(d, shown_name, shell::untouched_status()));
    pane_->scroll_to_bottom();
    return id;
}

void ChatWindow::send_files(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, folder] : files) {
        shell::FileTask task;
        task.name = name;
        // The folder gets a trailing slash if it lacks one, "/a" becoming "/a/"; an empty folder
        // stays empty.
        task.folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
        task.peer = host_.partner();
        task.mode = 1;
        task.direction = shell::TaskDirection::upload;
        task.item_type = -1;
        task.line = add_task_line(task.direction, gbk_of(name));
        tasks_.start([task, self = self_, windows = task_windows_] {
            shell::run_upload(task, self, windows);
        });
    }
}

bool ChatWindow::offer_paths(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& p : paths) {
        std::filesystem::path path(p);
        // A path ending in a slash has no filename: "/a/b/" becomes "/a/b", which then splits into
        // "b" and "/a/".
        if (!path.has_filename()) path = path.parent_path();
        if (!shell::sendable_path(path)) {
            ask(shell::too_large_text(), "错误", platform::Icon::error);
            // One refused path does not hold back the others; the result is true when at least one
            // was accepted.
            continue;
        }
        files.emplace_back(path.filename().string(), path.parent_path().string() + "/");
    }
    send_files(files);
    return !files.empty();
}

// Other message numbers and payloads of an unexpected type fall through to 0. The payload is owned
// here and freed on return, so the pointers taken from it must not be kept.
intptr_t ChatWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t) {
    if (msg == platform::msg_chat_message) {
        if (auto* e = dynamic_cast<platform::PayloadOf<shell::ChatEntry>*>(payload.get()))
            show_message(e->value.sender_name, e->value.content, e->value.time, e->value.self);
    } else if (msg == platform::msg_file_task_progress) {
        if (auto* p = dynamic_cast<platform::PayloadOf<shell::TaskProgress>*>(payload.get())) {
            const std::string line =
                shell::task_line(p->value.direction, p->value.name, p->value.status, p->value.last);
            if (p->value.last) {
                std::vector<std::pair<QString, QString>> links;
                if (!p->value.fetched.empty()) {
                    // The link number is the size after the push, so the third fetched file gets
                    // qzopen:3. Entries must never be removed or reordered while such links are on
                    // screen. An empty path means no links.
                    fetched_.push_back(p->value.fetched);
                    const QString n = QString::number(fetched_.size());
                    links = {{QStringLiteral("打开"), QStringLiteral("qzopen:") + n},
                             {QStringLiteral("打开文件夹"), QStringLiteral("qzfolder:") + n}};
                }
                conversation().finish_task_line(p->value.line, line, links);
            } else
                conversation().replace_task_line(p->value.line, line);
        }
    }
    return 0;
}

void ChatWindow::screenshot() {
    QImage image = host_.take_screenshot();
    if (!image.isNull()) pane_->insert_picture(image);
}

void ChatWindow::history() {
    const transfer::Party p = host_.partner();
    // The layout is fixed: server_id at byte 0, division at 4, user_id at 12. At most 7 division
    // bytes are copied, so byte 11 stays 0 and ends the string.
    unsigned char record[20] = {};
    std::memcpy(record, &p.server_id, 4);
    std::memcpy(record + 4, p.division.data(), std::min<size_t>(p.division.size(), 7));
    std::memcpy(record + 12, &p.user_id, 4);
    platform::BusyCursor busy;
    // The record lives on this stack frame, so its address is good only until this method returns.
    host_.run_module(module_history, reinterpret_cast<intptr_t>(record), 0);
}

void ChatWindow::close_storing() {
    pane_->close_window(true);
}

void ChatWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        close_storing();
        return;
    }
    ChatWindowSeam::keyPressEvent(e);
}

void ChatWindow::closeEvent(QCloseEvent* e) {
    pane_->close_window(false);
    // Ignoring the event keeps Qt from closing the window itself; what happens is left to the
    // pane's close_window. Escape takes the other path, with true.
    e->ignore();
}

void ChatWindow::showEvent(QShowEvent* e) {
    // However the main window shows it, typing goes to the input.
    ChatWindowSeam::showEvent(e);
    pane_->focus_input();
}

void ChatWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Without this acceptance Qt would not deliver the drop, so drags that carry no URLs end here.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ChatWindow::dropEvent(QDropEvent* e) {
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
        if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
    offer_paths(paths);
    e->acceptProposedAction();
}

}  // namespace ui
