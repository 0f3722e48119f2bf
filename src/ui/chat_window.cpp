/*
 * Runs one conversation: it renders messages into a read-only document, encodes what is typed and
 * queues it for sending, and moves files in background tasks. The same encoded content goes to the
 * display and to the friend, so both come from one string. Tasks never touch the widgets; they
 * report through messages that handle() turns into new text for a task line, found by the id
 * stored in the task. Closing merely hides the window, while destruction raises the stop flag and
 * then serves events until the work has ended.
 */
#include "ui/chat_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextEdit>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/chat_content.h"
#include "shell/poller.h"
#include "shell/services.h"
#include "transfer/download.h"
#include "wsclient/errors.h"

namespace ui {

namespace {

constexpr int32_t module_history = 0x10000004;
// Each formatting pass covers at most this many characters from the start of the input, not the
// whole document.
constexpr int input_format_span = 2048;

QString q(std::string_view gbk) {
    return QString::fromStdString(platform::utf8_lossy(gbk));
}

// A file name that cannot be converted directly is first made valid by the lossy step and then
// converted again, so that one odd character does not keep a file from being sent.
std::string gbk_of(const std::string& native) {
    try {
        return platform::gbk(native);
    } catch (const platform::TextError&) {
        return platform::gbk(platform::utf8_lossy(native));
    }
}

// drawRect outlines one pixel beyond the given width and height, so 27 and 11 put the border on
// the outermost pixels of the 28 × 12 picture.
QPixmap swatch(int32_t colorref) {
    QPixmap p(28, 12);
    p.fill(colour_of(colorref));
    QPainter(&p).drawRect(0, 0, 27, 11);
    return p;
}

// The text is passed on unchanged and must already be GBK; only the caption is converted here.
platform::Answer ask(const std::string& text, const char* caption, platform::Icon icon,
                     platform::Buttons buttons = platform::Buttons::ok,
                     platform::Answer default_answer = platform::Answer::ok) {
    return platform::prompts().message_box(
        {text, platform::gbk(caption), icon, buttons, default_answer});
}

}  // namespace

ChatWindow::ChatWindow(ChatHost& host, QWidget* parent)
    : ChatWindowSeam(parent, Qt::Dialog), host_(host), self_(shell::ChatSelf::from_session()) {
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        });
    // Tasks work on copies of task_windows_, which share this guard. Clearing it in the destructor
    // therefore cuts off every copy at once.
    task_windows_.chat = std::make_shared<platform::GuardedTarget>(messages_.get());
    task_windows_.main = host_.main_window();
    build();
}

// The host is used by reference during the delegated construction and taken over afterwards.
// Moving the pointer does not move the object, so host_ stays valid; owned_host_ is declared first
// and so is destroyed last.
ChatWindow::ChatWindow(std::unique_ptr<ChatHost> host, QWidget* parent)
    : ChatWindow(*host, parent) {
    owned_host_ = std::move(host);
}

void ChatWindow::rename(const shell::Friend& f) {
    setWindowTitle(q(f.shown_name()));
}

// The order matters: the flag tells the tasks to stop, the wait still needs a working message
// target for their last reports and questions, and only then is the guard cleared.
ChatWindow::~ChatWindow() {
    task_windows_.stopped->store(true);
    finish_background_work();
    task_windows_.chat->clear();
}

void ChatWindow::finish_background_work() {
    // The threads may ask the person something, which the UI thread answers: keep serving.
    while (!sends_.idle() || !tasks_.all_done()) {
        // The time limit and the short sleep keep the loop responsive without using a whole
        // processor core while it waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // A task may post its last report after the final round of the loop. Once the threads are
    // joined nothing more can come, so what is still queued is delivered here.
    tasks_.join(true);
    QCoreApplication::sendPostedEvents(messages_.get());
}

void ChatWindow::build() {
    setObjectName(QStringLiteral("148"));
    setWindowTitle(q(host_.partner_shown_name()));
    setAcceptDrops(true);

    view_ = new QTextBrowser(this);
    view_->setObjectName(QString::number(view));
    // Left on, the browser would try to load a clicked offer address as its next document and
    // replace the conversation; link_clicked handles the click instead.
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    // With drops refused here and in the input, a file dropped on either reaches the window's own
    // dropEvent.
    view_->setAcceptDrops(false);
    view_->setAccessibleName(QStringLiteral("会话"));
    conversation_ = std::make_unique<ConversationDocument>(view_->document());
    connect(view_, &QTextBrowser::anchorClicked, this, &ChatWindow::link_clicked);

    colours_ = new QComboBox(this);
    colours_->setObjectName(QString::number(colour_list));
    colours_->setAccessibleName(QStringLiteral("颜色"));
    for (const auto& c : shell::chat_colours)
        colours_->addItem(QIcon(swatch(c.value)), QString::fromLatin1(c.name), c.value);
    sizes_ = new QComboBox(this);
    sizes_->setObjectName(QString::number(size_list));
    sizes_->setAccessibleName(QStringLiteral("字号"));
    for (int32_t s = shell::smallest_size; s <= shell::largest_size; ++s)
        sizes_->addItem(QString::number(s));
    sizes_->setCurrentIndex(shell::default_size - shell::smallest_size);

    input_ = new QTextEdit(this);
    input_->setObjectName(QString::number(input));
    input_->setAcceptDrops(false);
    input_->setAccessibleName(QStringLiteral("输入"));

    auto button = [this](int id, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::number(id));
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* history_b = button(history_button, "会话记录(&H)");
    QPushButton* close_b = button(close_button, "关闭(&C)");
    QPushButton* send_b = button(send_button, "发送(&S)");
    QPushButton* shot_b = button(screenshot_button, "截图(&A)");
    QPushButton* key_b = button(send_key_button, "▽");
    key_b->setAccessibleName(QStringLiteral("发送键"));
    key_b->setMaximumWidth(24);

    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(send_key_menu_id));
    QAction* enter = menu_->addAction(QStringLiteral("Enter"));
    QAction* ctrl_enter = menu_->addAction(QStringLiteral("Ctrl+Enter"));
    enter->setCheckable(true);
    ctrl_enter->setCheckable(true);
    connect(enter, &QAction::triggered, this, [this] { choose_send_key(shell::SendKey::enter); });
    connect(ctrl_enter, &QAction::triggered, this,
            [this] { choose_send_key(shell::SendKey::ctrl_enter); });
    // The ticks are read from the settings each time the menu opens, because the window keeps no
    // copy of the choice.
    connect(key_b, &QPushButton::clicked, this, [this, key_b] {
        update_send_key_ticks();
        menu_->popup(key_b->mapToGlobal(QPoint(0, key_b->height())));
    });

    auto* tools = new QHBoxLayout;
    tools->addWidget(colours_);
    tools->addWidget(sizes_);
    tools->addWidget(shot_b);
    tools->addStretch();
    tools->addWidget(history_b);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_b);
    buttons->addWidget(send_b);
    buttons->setSpacing(0);
    buttons->addWidget(key_b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_, 3);
    layout->addLayout(tools);
    layout->addWidget(input_, 1);
    layout->addLayout(buttons);
    resize(520, 480);

    connect(send_b, &QPushButton::clicked, this, &ChatWindow::send);
    connect(close_b, &QPushButton::clicked, this, &ChatWindow::close_storing);
    connect(shot_b, &QPushButton::clicked, this, &ChatWindow::screenshot);
    connect(history_b, &QPushButton::clicked, this, &ChatWindow::history);
    connect(colours_, &QComboBox::currentIndexChanged, this, [this] { apply_input_format(true); });
    connect(sizes_, &QComboBox::currentIndexChanged, this, [this] { apply_input_format(true); });
    connect(input_, &QTextEdit::textChanged, this, [this] { apply_input_format(false); });

    // The filter sees key presses before these widgets do, which lets Enter and ordinary typing
    // work the same wherever the focus is. A new control that can take the focus belongs in this
    // list.
    for (QWidget* w : std::initializer_list<QWidget*>{close_b, send_b, history_b, shot_b, view_,
                                                      colours_, sizes_, input_, key_b})
        w->installEventFilter(this);

    // The stored choices select their entries.
    format_ = shell::stored_input_format(settings(), self_.division, self_.user_code);
    {
        // Without the blockers, selecting the colour would run apply_input_format, which reads
        // both lists back into format_ and would replace the stored size with the list's default
        // before line two could select it.
        const QSignalBlocker a(colours_), b(sizes_);
        // A stored colour that is not in the list gives -1 and falls back to the first entry. The
        // call after this block then copies what the lists show into format_.
        colours_->setCurrentIndex(std::max(0, colours_->findData(format_.colour)));
        sizes_->setCurrentIndex(format_.size - shell::smallest_size);
    }
    apply_input_format(true);
    input_->setFocus();
}

shell::SettingStore ChatWindow::settings() const {
    return {[](const std::string& k) { return shell::config_get(k); },
            [](const std::string& k, const std::string& v) { shell::config_set(k, v); }};
}

// Brings the input in line with the two lists: reads the choice, cuts text over the limit, formats
// the text and restores the caret. It runs on every text change as well as on a new choice, where
// caret_to_end also returns the focus to the input.
void ChatWindow::apply_input_format(bool caret_to_end) {
    // Cutting and formatting change the document and so fire textChanged, which calls this method
    // again; the flag ends that recursion.
    if (formatting_) return;
    formatting_ = true;
    // The size follows from the position in the list, which starts at smallest_size; no selection
    // (-1) counts as the first entry.
    format_.size = shell::smallest_size + std::max(0, sizes_->currentIndex());
    format_.colour = colours_->currentData().toInt();
    QTextCursor caret = input_->textCursor();
    int position = caret.position();
    // At most the input's limit of characters.
    if (input_->document()->characterCount() - 1 > input_limit) {
        QTextCursor over(input_->document());
        over.setPosition(input_limit);
        over.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        over.removeSelectedText();
        // A caret that stood in the removed tail moves to the cut; one before it stays where it
        // was.
        position = std::min(position, input_limit);
    }
    const QTextCharFormat f = chat_format(format_.twips(), format_.colour);
    QTextCursor all(input_->document());
    // characterCount includes the closing paragraph mark, hence the -1: "abc" counts 4 and the
    // selection ends at 3. A position past the end would be refused and leave nothing selected.
    all.setPosition(std::min(input_format_span, input_->document()->characterCount() - 1),
                    QTextCursor::KeepAnchor);
    all.mergeCharFormat(f);  // merged, so that pictures keep their own format
    input_->setCurrentCharFormat(f);
    caret = input_->textCursor();
    if (caret_to_end)
        caret.movePosition(QTextCursor::End);
    else
        caret.setPosition(std::min(position, input_->document()->characterCount() - 1));
    input_->setTextCursor(caret);
    // Setting the cursor takes the typing format from the text around it, so the chosen format is
    // merged once more for the next character.
    input_->mergeCurrentCharFormat(f);
    formatting_ = false;
    if (caret_to_end) input_->setFocus();
}

void ChatWindow::open_chat() {
    showNormal();
    raise();
    activateWindow();
    input_->setFocus();
}

// Shows the message before queueing it, so the echo in the conversation does not mean that it was
// delivered. The message is moved into the queue last because its time is still needed for the
// echo.
void ChatWindow::send() {
    TypedMessage typed = typed_message(*input_->document());
    if (typed.empty()) return;
    std::string content =
        shell::encode_text_content(format_.size, format_.colour, typed.text, typed.pictures);
    wsclient::ChatMessage m =
        shell::chat_message(host_.partner(), self_, content, shell::server_time());
    show_message(self_.user_name, content, m.time, true);
    input_->clear();
    input_->setFocus();
    sends_.send(std::move(m));
}

// Plain content appears under the sender name it came with, structured text under the name
// currently shown for the friend. Content of another format or kind adds nothing.
void ChatWindow::show_message(const std::string& sender_name, const std::string& content,
                              int32_t time, bool self) {
    const shell::ChatContent c = shell::decode_chat_content(content);
    const std::string when = shell::chat_time_text(time);
    if (c.format == shell::content_plain) {
        QTextCursor end(view_->document());
        end.movePosition(QTextCursor::End);
        const std::string text = sender_name + " " + when + "\r\n" + c.text + "\r\n\r\n";
        conversation_->append(text, end.charFormat());
    } else if (c.format == shell::content_structured &&
               (c.kind == shell::kind_text || c.kind == shell::kind_pictures)) {
        const std::string shown = self ? self_.user_name : host_.partner_shown_name();
        conversation_->add_text_message(shown + " " + when + "\r\n",
                                        self ? shell::colour_self : shell::colour_friend, c,
                                        content);
    } else if (c.format == shell::content_structured && c.kind == shell::kind_file_offer) {
        show_offer(sender_name, c, content, time, self);
    }
    scroll_to_bottom();
    apply_input_format(false);
}

// The window's own offer becomes a plain notice without a link. A friend's offer is checked first
// and gets a numbered link, which link_clicked later traces back to this entry.
void ChatWindow::show_offer(const std::string&, const shell::ChatContent& c,
                            const std::string& content, int32_t time, bool self) {
    if (!c.offer) return;
    const transfer::OfferContent& o = *c.offer;
    const int start = conversation_->length();
    const std::string when = shell::chat_time_text(time) + "\r\n";
    const QTextCharFormat plain = chat_format(shell::header_twips, 0);
    if (self) {
        conversation_->append(when, chat_format(shell::header_twips, shell::colour_self));
        conversation_->append(platform::gbk("您向") + host_.partner_shown_name() +
                                  platform::gbk("发送文件 ") + o.file_name +
                                  platform::gbk(" 成功!") + "\r\n\r\n",
                              plain);
    } else {
        std::optional<std::string> del_flag;
        {
            platform::BusyCursor busy;
            del_flag = shell::offer_still_valid(o.file_server, o.send_msg_id);
        }
        // Without an answer to the check nothing is added, not even the time line.
        if (!del_flag) return;
        conversation_->append(when, chat_format(shell::header_twips, shell::colour_friend));
        conversation_->append(host_.partner_shown_name() + platform::gbk("向您发来一个文件") + " ",
                              plain);
        const QTextCharFormat name = chat_format(shell::offer_name_twips, 0);
        // An offer is tied to its sender: only the friend's own server holds the friend's files.
        if (*del_flag != "1" && o.file_server == host_.partner().server_id)
            conversation_->append_link(o.file_name, name,
                                       QStringLiteral("qzoffer:%1").arg(++offer_links_));
        else
            conversation_->append(o.file_name, name);
        conversation_->append(" \r\n\r\n", plain);
    }
    // start was taken before the first append, so the entry spans the whole offer, and a position
    // inside it leads back to the content.
    conversation_->add_entry(start, content);
}

// Goes from the address to its text range, from there to the entry's content, and decodes the
// offer from that. Each link has its own number, such as qzoffer:1 and qzoffer:2, so two offers of
// the same file stay apart.
void ChatWindow::link_clicked(const QUrl& url) {
    const QString href = url.toString();
    const auto [a, b] = conversation_->link_range(href);
    if (a == b) return;
    const std::string* content = conversation_->entry_content(a, b);
    if (!content) return;
    const shell::ChatContent c = shell::decode_chat_content(*content);
    if (c.kind != shell::kind_file_offer || !c.offer) return;
    start_download(href, a, b);
}

// Fetches the offer's details anew, since it may have been withdrawn after it was shown, then asks
// for a folder and starts the task. A void offer, a declined question and a started download
// remove the link; missing details or a cancelled folder choice leave it for another click.
void ChatWindow::start_download(const QString&, int a, int b) {
    const shell::ChatContent c = shell::decode_chat_content(*conversation_->entry_content(a, b));
    std::optional<shell::OfferRow> row;
    {
        platform::BusyCursor busy;
        row = shell::offer_details(c.offer->file_server, c.offer->send_msg_id);
    }
    if (!row) return;
    auto remove_link = [&] {
        conversation_->remove_link(a, b);
        apply_input_format(false);
    };
    // A name that is no single plain component would land outside the chosen folder.
    std::string name;
    try {
        name = transfer::checked_name(row->file_name, wsclient::err_download_refused);
    } catch (const wsclient::QZException&) {
        // A refused name then takes the same path as a withdrawn offer: a warning, and the link
        // goes.
        row->del_flag = "1";
    }
    // The server is compared again here because the download uses the one from the row, not the
    // one in the message that was checked on display.
    if (row->del_flag == "1" || row->from_server_id != host_.partner().server_id) {
        ask(shell::void_offer_text(), "提示", platform::Icon::warning);
        remove_link();
        return;
    }
    // The folder last chosen is kept per user and proposed the next time.
    const std::string folder_key = self_.user_code + "PelkCfg@CurDir";
    auto folder = platform::prompts().browse_folder(platform::gbk("请选择文件的路径"),
                                                    shell::config_get(folder_key).value_or(""));
    if (!folder || folder->empty()) return;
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
        // Going on does not reuse the existing name; the download is written under the one
        // free_name returns.
        chosen = shell::free_name(*folder, name, row->type != 0);
    }
    // Folder "/home/a" and name "b.txt" give the folder "/home/a/" and the full name
    // "/home/a/b.txt". back() is valid because an empty folder returned earlier.
    std::string dir = *folder;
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
    // The line must exist before the task starts, or its first report would find nothing to
    // replace.
    task.line = add_task_line(task.direction, task.shown_name());
    // Task and windows are captured by copy, since the thread goes on after this method has
    // returned.
    tasks_.start([task, windows = task_windows_] { shell::run_download(task, windows); });
    remove_link();
}

int64_t ChatWindow::add_task_line(shell::TaskDirection d, const std::string& shown_name) {
    const int64_t id =
        conversation_->add_task_line(shell::task_line(d, shown_name, shell::untouched_status()));
    scroll_to_bottom();
    return id;
}

void ChatWindow::send_files(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, folder] : files) {
        shell::FileTask task;
        task.name = name;
        // "/home/a" becomes "/home/a/", while an empty folder stays empty and does not turn into
        // the root.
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

// Refuses each unsendable path with its own message and goes on with the rest. The result tells
// that uploads were started, not that they succeeded.
bool ChatWindow::offer_paths(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& p : paths) {
        std::filesystem::path path(p);
        // A folder given as "/home/a/docs/" has an empty last part; its parent path is
        // "/home/a/docs", which then splits into "docs" and "/home/a/".
        if (!path.has_filename()) path = path.parent_path();
        if (!shell::sendable_path(path)) {
            ask(shell::too_large_text(), "错误", platform::Icon::error);
            continue;
        }
        files.emplace_back(path.filename().string(), path.parent_path().string() + "/");
    }
    send_files(files);
    return !files.empty();
}

// Entry point for messages from the tasks and the main window. A payload that is missing or of
// another type fails the cast and is ignored, and the payload is freed on return.
intptr_t ChatWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t) {
    if (msg == platform::msg_chat_message) {
        if (auto* e = dynamic_cast<platform::PayloadOf<shell::ChatEntry>*>(payload.get()))
            show_message(e->value.sender_name, e->value.content, e->value.time, e->value.self);
    } else if (msg == platform::msg_file_task_progress) {
        if (auto* p = dynamic_cast<platform::PayloadOf<shell::TaskProgress>*>(payload.get())) {
            conversation_->replace_task_line(
                p->value.line,
                shell::task_line(p->value.direction, p->value.name, p->value.status));
        }
    }
    return 0;
}

void ChatWindow::scroll_to_bottom() {
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

void ChatWindow::insert_picture(const QImage& image) {
    // The counter is shared by all chat windows and never reset, so no two pictures get the same
    // resource name; with a repeated name one picture would stand in for the other.
    static int names = 0;
    const QUrl name(QStringLiteral("qzinput:%1").arg(++names));
    input_->document()->addResource(QTextDocument::ImageResource, name, image);
    QTextImageFormat f;
    f.setName(name.toString());
    f.setWidth(image.width());
    f.setHeight(image.height());
    input_->textCursor().insertImage(f);
    input_->setFocus();
}

void ChatWindow::screenshot() {
    QImage image = host_.take_screenshot();
    if (!image.isNull()) insert_picture(image);
}

void ChatWindow::history() {
    const transfer::Party p = host_.partner();
    // The record holds the server number at byte 0, the division from byte 4 and the user number
    // at byte 12. At most 7 bytes of the division are copied, so byte 11 stays zero and ends the
    // text. The record lives on the stack and is valid only during the call.
    unsigned char record[20] = {};
    std::memcpy(record, &p.server_id, 4);
    std::memcpy(record + 4, p.division.data(), std::min<size_t>(p.division.size(), 7));
    std::memcpy(record + 12, &p.user_id, 4);
    platform::BusyCursor busy;
    host_.run_module(module_history, reinterpret_cast<intptr_t>(record), 0);
}

void ChatWindow::choose_send_key(shell::SendKey key) {
    shell::store_send_key(settings(), self_.division, self_.user_code, key);
    update_send_key_ticks();
}

// Clicking a checkable entry toggles just that entry, so both ticks are set again from the stored
// choice. The indexes rely on build() adding Enter first and Ctrl+Enter second.
void ChatWindow::update_send_key_ticks() {
    const bool enter = shell::stored_send_key(settings(), self_.division, self_.user_code) ==
                       shell::SendKey::enter;
    menu_->actions()[0]->setChecked(enter);
    menu_->actions()[1]->setChecked(!enter);
}

// Used by the close button and Escape: the draft is dropped, but colour and size are kept for the
// next window. The window's close box skips the storing.
void ChatWindow::close_storing() {
    input_->clear();
    shell::store_input_format(settings(), self_.division, self_.user_code, format_);
    hide();
}

bool ChatWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() != QEvent::KeyPress) return ChatWindowSeam::eventFilter(watched, e);
    auto* k = static_cast<QKeyEvent*>(e);
    const bool ctrl = k->modifiers() & Qt::ControlModifier;
    // Ctrl+C stays with the focused widget, so text selected in the conversation can be copied;
    // otherwise the redirection below would take it to the input.
    if (ctrl && k->key() == Qt::Key_C) return false;
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        const auto setting = shell::stored_send_key(settings(), self_.division, self_.user_code);
        if (shell::enter_action(setting, ctrl) == shell::EnterAction::send) {
            send();
        } else {
            input_->setFocus();
            input_->textCursor().insertText(QStringLiteral("\n"));
        }
        // Consuming the key keeps the input from adding a second line break of its own.
        return true;
    }
    // An Escape that the focused widget does not use travels up to keyPressEvent, which closes the
    // window.
    if (k->key() == Qt::Key_Escape) return false;
    const bool modifier_only =
        k->key() == Qt::Key_Shift || k->key() == Qt::Key_Control || k->key() == Qt::Key_CapsLock;
    // Other keys pressed outside the input are typed into it, so a space on a focused button is
    // text and not a click. Shift, Ctrl and Caps Lock alone leave the focus where it is.
    if (!modifier_only && watched != input_) {
        input_->setFocus();
        QKeyEvent copy(k->type(), k->key(), k->modifiers(), k->text(), k->isAutoRepeat(),
                       static_cast<ushort>(k->count()));
        // The copy passes through this filter again, now with the input as its target, and so goes
        // straight on instead of looping.
        QCoreApplication::sendEvent(input_, &copy);
        return true;
    }
    return false;
}

void ChatWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        close_storing();
        return;
    }
    ChatWindowSeam::keyPressEvent(e);
}

void ChatWindow::closeEvent(QCloseEvent* e) {
    // The close box stores nothing.
    input_->clear();
    hide();
    // Refusing the event after hiding keeps the window object, its conversation and its running
    // tasks.
    e->ignore();
}

void ChatWindow::showEvent(QShowEvent* e) {
    // However the main window shows it, typing goes to the input.
    ChatWindowSeam::showEvent(e);
    input_->setFocus();
}

// Only drags that carry addresses are accepted; dragged text gets no drop.
void ChatWindow::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

// Addresses that are not local files are skipped without a message, and the drop is accepted even
// when nothing could be sent.
void ChatWindow::dropEvent(QDropEvent* e) {
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
        if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
    offer_paths(paths);
    e->acceptProposedAction();
}

}  // namespace ui
