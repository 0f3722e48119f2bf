// The client as its user drives it, for the day-in-the-life test: the real program (the
// application object, its windows, the modules it downloads) with a driver that takes one
// command a line on standard input and answers "@@ ok ..." or "@@ fail ..." on standard
// output once what the command did shows in the windows. Arguments are tab-separated UTF-8.
#include <sys/prctl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <string>

#include "app/client_app.h"
#include "platform/qt/qt_prompts.h"
#include "platform/qt/translations.h"
#include "platform/text.h"
#include "shell/command_line.h"
#include "shell/groups/group_list.h"
#include "ui/chat/chat_window.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_files_page.h"
#include "ui/groups/group_info_page.h"
#include "ui/groups/group_list_panel.h"
#include "ui/login/login_dialog.h"
#include "ui/main/group_dialogs.h"
#include "ui/main/main_window.h"

namespace {

using platform::gbk;

// Names and messages in the program are GBK bytes, while Qt and the arguments of the commands use
// Unicode. Text kept by the program goes through here before it is compared with a QString, as the
// shared file names are.
QString shown(const std::string& gbk_text) {
    return QString::fromStdString(platform::utf8_lossy(gbk_text));
}

// Every text a window shows: its labels, edits, lists and trees.
QString texts_of(QWidget* w) {
    QStringList out;
    // findChildren goes down through all levels and takes hidden children too, so text on a tab
    // that is not in front counts as well. QTextBrowser is a QTextEdit, so conversation views come
    // in with the edits.
    out << w->windowTitle();
    for (auto* l : w->findChildren<QLabel*>()) out << l->text();
    for (auto* e : w->findChildren<QTextEdit*>()) out << e->toPlainText();
    for (auto* e : w->findChildren<QLineEdit*>()) out << e->text();
    for (auto* l : w->findChildren<QListWidget*>())
        for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    // The iterator visits nested items as well as the top level, and every column of each goes in
    // as a line of its own.
    for (auto* t : w->findChildren<QTreeWidget*>())
        for (QTreeWidgetItemIterator it(t); *it; ++it)
            for (int c = 0; c < t->columnCount(); ++c) out << (*it)->text(c);
    return out.join('\n');
}

// Walks the formatted fragments of each block, since a picture is no readable text in
// toPlainText(). A message with words, a picture and more words has three fragments in its block
// and counts 1.
int images_in(QTextDocument* doc) {
    int n = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) ++n;
    return n;
}

// The visible windows in rows, each under its title, modal ones last, on a grey ground.
QImage windows_picture() {
    // The active modal widget is left out of the loop and appended afterwards. That puts it last
    // and keeps it from being drawn twice.
    std::vector<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized() && w != QApplication::activeModalWidget() &&
            w->width() > 1)
            shown.push_back(w);
    if (QWidget* m = QApplication::activeModalWidget()) shown.push_back(m);
    // title is the strip above each window for its caption; row_width is where a row breaks, not
    // the final width of the picture.
    constexpr int gap = 8, title = 20, row_width = 1600;
    struct Placed {
        QImage image;
        QString title;
        QPoint at;
    };
    std::vector<Placed> placed;
    // x and y are where the next window goes, row_height is the tallest window of the current row
    // with its title strip, and width grows to the widest row. All of them have to be known before
    // the picture can be made, so placing and drawing are two passes.
    int x = gap, y = gap, row_height = 0, width = gap;
    for (QWidget* w : shown) {
        QImage image = w->grab().toImage();
        // A row breaks only if it already holds something, so a window wider than 1600 still gets
        // a row of its own instead of leaving an empty one. With windows 900 and 800 wide, the
        // first leaves x at 8 + 900 + 8 = 916; 916 + 800 is over 1600, so the second starts a new
        // row at x = 8.
        if (x > gap && x + image.width() > row_width) {
            x = gap;
            y += row_height + gap;
            row_height = 0;
        }
        placed.push_back({image, w->windowTitle(), QPoint(x, y)});
        x += image.width() + gap;
        width = std::max(width, x);
        row_height = std::max(row_height, image.height() + title);
    }
    // x already has the right-hand gap in it, so width needs none added; the height still needs
    // the last row and a gap below it. With no window at all this is a plain grey picture of 8 by
    // 16.
    QImage all(width, y + row_height + gap, QImage::Format_RGB32);
    all.fill(QColor(0x70, 0x70, 0x70));
    QPainter p(&all);
    p.setPen(Qt::white);
    for (const auto& w : placed) {
        p.drawText(QRect(w.at, QSize(w.image.width(), title)), Qt::AlignLeft | Qt::AlignVCenter,
                   w.title);
        p.drawImage(w.at + QPoint(0, title), w.image);
    }
    return all;
}

// One thing to wait for and what to do then. ready is asked again on each tick until it is true,
// so it must return at once and bear being repeated; what names the step in a failure, and it is a
// bare pointer, so it has to be a string literal.
struct Step {
    const char* what;
    std::function<bool()> ready;
    std::function<void()> act;  // may open a modal call: it runs from a timer of its own
};

// Every message box that shows, into the log.
class BoxLog : public QObject {
  public:
    // A filter on the application object sees the events of all widgets in this thread, so boxes
    // are caught whoever opens them, with no hook in the code that shows them.
    BoxLog() { qApp->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(o))
                std::cerr << "day_client: box " << box->text().toStdString() << std::endl;
        // False lets the event go on to its receiver; true would keep the boxes from being shown
        // properly.
        return false;
    }
};

// Turns input lines into actions on the widgets. read_input() fills lines_, and on each timer tick
// advance() either sends the answer still owed, starts one line, or tries the first of steps_.
// start() only queues the steps, so nothing blocks the event loop, and a command begins only after
// the one before it was answered. The timer also fires inside the nested loop of a modal dialog,
// which is how later steps can operate a dialog that an earlier step opened.
class Driver {
  public:
    explicit Driver(app::ClientApp& client) : client_(client) {
        // Set before the client starts, so the very first login dialog is counted too;
        // wait_ready() reports the count.
        client_.on_login_dialog = [this](ui::LoginDialog&) { ++dialogs_; };
        notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] { read_input(); });
        QObject::connect(&timer_, &QTimer::timeout, [this] { advance(); });
        timer_.start(10);
    }

  private:
    // One read may bring part of a line or several lines. Whole lines move to lines_, and the tail
    // stays in input_ until its newline comes: "chat\tA" followed by "nn\thi\n" gives the single
    // line "chat\tAnn\thi".
    void read_input() {
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // The test that drives this client is gone: nobody is left to answer or look.
        if (n <= 0) std::_Exit(3);
        input_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
            lines_.push_back(input_.substr(0, end));
            input_.erase(0, end + 1);
        }
    }

    // The "@@ " mark tells answers apart from anything else on standard output, and endl flushes,
    // without which the line would sit in the buffer when the output is a pipe.
    static void answer(const std::string& line) { std::cout << "@@ " << line << std::endl; }

    // Does at most one thing per tick. With no steps left the command is done: its "ok" goes out
    // first, and the next line starts only on a later tick, so result_ is read before start()
    // clears it.
    void advance() {
        if (steps_.empty()) {
            if (!answered_) {
                answered_ = true;
                answer("ok " + result_);
            }
            if (lines_.empty()) return;
            start(lines_.front());
            lines_.pop_front();
            return;
        }
        Step& s = steps_.front();
        bool ready = false;
        // A throwing condition fails this command instead of leaving the event loop. The act is
        // not covered: it runs later, outside this try.
        try {
            ready = s.ready();
        } catch (const std::exception& e) {
            return fail(std::string(s.what) + ": " + e.what());
        }
        if (ready) {
            // The act is moved out before pop_front(), which destroys the step that s refers to.
            // The step has to leave the queue before the act runs, because the act may open a
            // modal dialog, and the ticks inside it must already find the next step in front.
            auto act = std::move(s.act);
            steps_.pop_front();
            if (act) QTimer::singleShot(0, qApp, act);
            // The 20 seconds start anew for each step, not for the whole command. add_friend has
            // six steps, so it may take up to two minutes before it fails.
            deadline_ = QDeadlineTimer(20000);
            return;
        }
        // Looked at only after ready() said no, so a state that is reached late but in time for
        // this tick still counts. The texts of an open modal window go into the answer, as an
        // unexpected box is a likely cause of the wait.
        if (deadline_.hasExpired()) {
            QString modal;
            if (QWidget* m = QApplication::activeModalWidget()) modal = " / open: " + texts_of(m);
            fail(std::string("timed out waiting: ") + s.what + modal.toStdString());
        }
    }

    // Drops the remaining steps and marks the command as answered, so advance() sends no "ok"
    // after the failure and goes on with the next line. Newlines become spaces because an answer
    // is one line.
    void fail(const std::string& why) {
        steps_.clear();
        answered_ = true;
        std::string line = why;
        for (char& c : line)
            if (c == '\n') c = ' ';
        answer("fail " + line);
    }

    // Only queues. The functions run after start() has returned, so they must capture its locals
    // by value; a reference would dangle.
    void add(const char* what, std::function<bool()> ready, std::function<void()> act = {}) {
        steps_.push_back({what, std::move(ready), std::move(act)});
    }
    // A step with nothing to wait for. It still keeps its place in the queue, and its act runs
    // from the event loop like the others.
    void then(const char* what, std::function<void()> act) {
        add(
            what, [] { return true; }, std::move(act));
    }

    // Null while there is no main window, as before the login; the lookups below test for that,
    // since conditions may be asked that early.
    ui::MainWindow* main() const { return client_.main_window(); }
    template <class W>
    static W* modal() {
        // Null both when no modal widget is open and when the open one is of another type, so a
        // condition can compare the result with nullptr and nothing else.
        return dynamic_cast<W*>(QApplication::activeModalWidget());
    }
    static QWidget* modal_titled(const char* utf8) {
        QWidget* m = QApplication::activeModalWidget();
        return m && m->windowTitle() == QString::fromUtf8(utf8) ? m : nullptr;
    }
    // The argument is UTF-8 and is converted to GBK to compare with the book. The first match
    // wins. The book keeps ownership of the friend, so the steps look it up again each time
    // instead of holding the pointer.
    shell::Friend* friend_named(const std::string& name) const {
        if (!main()) return nullptr;
        for (const auto& f : main()->book().friends())
            if (f->friend_user_name == gbk(name)) return f.get();
        return nullptr;
    }
    // The lookup for conditions, which run many times over: it asks for the friend's window
    // without opening it. Acts that need the window in front use open_chat().
    ui::ChatWindow* chat(const std::string& name) const {
        shell::Friend* f = friend_named(name);
        return f ? dynamic_cast<ui::ChatWindow*>(main()->chat_window(f)) : nullptr;
    }
    ui::ChatWindow* open_chat(const std::string& name) const {
        shell::Friend* f = friend_named(name);
        if (!f) return nullptr;
        auto* w = dynamic_cast<ui::ChatWindow*>(main()->open_chat(*f));
        if (w) w->open_chat();
        return w;
    }
    // -1 stands for both no main window yet and no group of that name; callers test for a value of
    // at least 0.
    int32_t group_id(const std::string& name) const {
        if (!main()) return -1;
        for (const auto& g : main()->group_panel()->book().entries())
            if (g->group_name == gbk(name)) return g->group_id;
        return -1;
    }
    // make goes on to chat_window(). Conditions leave it false, so that waiting for a window does
    // not bring it about; share and fetch_shared pass true because they begin by opening it.
    ui::GroupChatWindow* group_window(const std::string& name, bool make = false) const {
        int32_t id = group_id(name);
        if (id < 0) return nullptr;
        return dynamic_cast<ui::GroupChatWindow*>(main()->group_panel()->chat_window(id, make));
    }
    // Null while the group's window is missing, and also if the page is not of the type asked for,
    // so a condition can simply wait for a page.
    template <class Page>
    Page* group_page(const std::string& name, ui::GroupChatWindow::Page which) const {
        auto* w = group_window(name);
        return w ? dynamic_cast<Page*>(w->page(which)) : nullptr;
    }

    // The user picker of the modules: the person with this code on this server, found by
    // the search over every server, added and confirmed.
    // A picture of the picker with the person picked goes to picture, when one is named.
    void pick(const std::string& code, const std::string& server, const std::string& picture) {
        // Looked up anew at each use, as the dialog may not be open yet or may already be gone; a
        // stored pointer could outlive it.
        auto picker = [] { return modal_titled("选择用户"); };
        add(
            "the user picker", [=, this] { return picker() != nullptr; },
            [=, this] {
                picker()->findChild<QLineEdit*>("search")->setText(QString::fromStdString(code));
                picker()->findChild<QPushButton*>("find")->click();
            });
        // The full-width brackets are part of the search text, so only the whole code matches: for
        // 12 the text is "（12）", which is not found in "（112）".
        const QString on_server = QStringLiteral("（%1）").arg(QString::fromStdString(server));
        const QString with_code = QStringLiteral("（%1）").arg(QString::fromStdString(code));
        // Both columns have to fit, the code in the first and the server at the end of the third,
        // because people on different servers can have the same code. The result is not kept
        // between steps, as the list may be filled again.
        auto row = [=, this]() -> QTreeWidgetItem* {
            QWidget* p = picker();
            if (!p) return nullptr;
            auto* people = p->findChild<QTreeWidget*>("people");
            for (int i = 0; i < people->topLevelItemCount(); ++i) {
                QTreeWidgetItem* r = people->topLevelItem(i);
                if (r->text(0).contains(with_code) && r->text(2).endsWith(on_server)) return r;
            }
            return nullptr;
        };
        add(
            "the person among the found", [=, this] { return row() != nullptr; },
            [=, this] {
                auto* people = picker()->findChild<QTreeWidget*>("people");
                // Clears whatever the search left selected, so that the add button takes this one
                // person.
                people->clearSelection();
                people->setCurrentItem(row());
                row()->setSelected(true);
                picker()->findChild<QPushButton*>("add")->click();
            });
        // Exactly one entry must be in the picked list before it is confirmed; the picture is
        // taken before the click on OK, while the dialog is still there.
        add(
            "the person picked",
            [=, this] {
                return picker() && picker()->findChild<QListWidget*>("picked")->count() == 1;
            },
            [=, this] {
                if (!picture.empty()) windows_picture().save(QString::fromStdString(picture));
                picker()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
    }

    void start(const std::string& line) {
        // Empty fields are kept, so the arguments hold their positions: "add_friend\t7\t\tAnn"
        // gives four fields, the third empty. Even an empty line gives one field, so a[0] exists.
        std::vector<std::string> a;
        for (size_t from = 0;;) {
            size_t tab = line.find('\t', from);
            a.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        const std::string& cmd = a[0];
        // The command's name only: a login carries the password.
        std::cerr << "day_client: " << cmd << std::endl;
        // Holds its own copy of the fields because steps copy arg and call it after start() has
        // returned. A field that was not sent reads as an empty string.
        auto arg = [a](size_t i) { return i < a.size() ? a[i] : std::string(); };
        // A fresh command: no result from the one before, an answer owed, and a full wait for the
        // first step.
        result_.clear();
        answered_ = false;
        deadline_ = QDeadlineTimer(20000);
        if (cmd == "login") {
            // The dialog as a person fills it in: server, division, user, password, and the
            // two boxes that remember the password and log in by themselves next time.
            const int server = std::stoi(arg(1));
            const QString user = QString::fromStdString(arg(2));
            const QString password = QString::fromStdString(arg(3));
            const bool remember = arg(4) == "1";
            auto dialog = [this]() -> QDialog* {
                auto* d = client_.login_dialog();
                return d && d->isVisible() ? d : nullptr;
            };
            add(
                "the login dialog", [=, this] { return dialog() != nullptr; },
                [=, this] {
                    QDialog* d = dialog();
                    auto* servers =
                        d->findChild<QComboBox*>(QString::number(ui::LoginDialog::server_list));
                    servers->setCurrentIndex(server);
                    // setCurrentIndex() does not emit activated, which Qt keeps for a choice made
                    // by the user. It is emitted by hand so that the dialog reacts to the server
                    // as to a real choice, and that has to come before the division is chosen.
                    emit servers->activated(server);
                    d->findChild<QComboBox*>(QString::number(ui::LoginDialog::division_list))
                        ->setCurrentIndex(0);
                    d->findChild<QLineEdit*>(QString::number(ui::LoginDialog::user_edit))
                        ->setText(user);
                    d->findChild<QLineEdit*>(QString::number(ui::LoginDialog::password_edit))
                        ->setText(password);
                    // Clicked rather than set, so whatever hangs on a click runs too, and only
                    // where the state differs, as a click toggles. A box that the dialog does not
                    // have is passed over.
                    for (int box : {ui::LoginDialog::remember_box, ui::LoginDialog::auto_login_box})
                        if (auto* b = d->findChild<QAbstractButton*>(QString::number(box)))
                            if (b->isChecked() != remember) b->click();
                    windows_picture().save(QString::fromStdString(arg(5)));
                    d->accept();
                });
            wait_ready();
        } else if (cmd == "ready") {
            // For a client that gets in without the dialog being filled in; the number of dialogs
            // in the answer shows whether one appeared.
            wait_ready();
        } else if (cmd == "shot") {
            then("the picture",
                 [=, this] { windows_picture().save(QString::fromStdString(arg(1))); });
        } else if (cmd == "add_friend") {
            then("the add-friends button", [this] {
                main()
                    ->findChild<QToolButton*>(QString::number(ui::MainWindow::button_add_friends))
                    ->click();
            });
            pick(arg(1), arg(2), arg(4));
            add(
                "the group chooser", [] { return modal<ui::ChooseGroupDialog>() != nullptr; },
                [] {
                    auto* d = modal<ui::ChooseGroupDialog>();
                    auto* groups = d->findChild<QComboBox*>(
                        QString::number(ui::ChooseGroupDialog::combo_group));
                    // A combo box with nothing chosen has index -1; then the first group is taken,
                    // otherwise the choice offered stays.
                    if (groups->currentIndex() < 0) groups->setCurrentIndex(0);
                    d->accept();
                });
            const std::string name = arg(3);
            // A friend who is still a stranger does not count, and the dialogs must have closed,
            // so the next command does not meet one left open.
            add("the friend in the list", [=, this] {
                shell::Friend* f = friend_named(name);
                return f && !f->is_stranger() && !QApplication::activeModalWidget();
            });
        } else if (cmd == "chat") {
            // Typed, then a picture pasted from the clipboard, then a last word; sent.
            const std::string name = arg(1);
            const QString text = QString::fromStdString(arg(2));
            add(
                "the friend", [=, this] { return friend_named(name) != nullptr; },
                [=, this] {
                    ui::ChatWindow* w = open_chat(name);
                    auto* input = w->findChild<QTextEdit*>(QString::number(ui::ChatWindow::input));
                    input->insertPlainText(text);
                    QImage picture(160, 90, QImage::Format_RGB32);
                    picture.fill(QColor(0xC0, 0x30, 0x30));
                    // The painter is a temporary that ends with this statement, so the drawing is
                    // finished before the picture goes to the clipboard.
                    QPainter(&picture).fillRect(20, 20, 120, 50, QColor(0xF0, 0xD0, 0x20));
                    QApplication::clipboard()->setImage(picture);
                    input->paste();
                    input->insertPlainText(QStringLiteral("！"));
                    w->findChild<QPushButton*>(QString::number(ui::ChatWindow::send_button))
                        ->click();
                });
            // Looks for the typed text, which stands before the picture, and for a picture
            // anywhere in the conversation. The text should be new to it, or an earlier message
            // would satisfy the wait.
            add("the message in the own window", [=, this] {
                ui::ChatWindow* w = chat(name);
                return w && w->conversation().document()->toPlainText().contains(text) &&
                       images_in(w->conversation().document()) >= 1;
            });
        } else if (cmd == "has_message") {
            const std::string name = arg(1);
            const QString text = QString::fromStdString(arg(2));
            // The wait uses chat(), so the window has to come from the client's own handling of
            // the message; only the act opens it, and then counts the pictures.
            add(
                "the message from the friend",
                [=, this] {
                    ui::ChatWindow* w = chat(name);
                    return w && w->conversation().document()->toPlainText().contains(text);
                },
                [=, this] {
                    ui::ChatWindow* w = open_chat(name);
                    result_ = "images " + std::to_string(images_in(w->conversation().document()));
                });
        } else if (cmd == "offer") {
            const std::string name = arg(1), path = arg(2), base = arg(3);
            add(
                "the friend", [=, this] { return friend_named(name) != nullptr; },
                [=, this] {
                    // A refusal fails the command at once: fail() empties the queue, so the wait
                    // for the upload below is dropped.
                    if (!open_chat(name)->offer_paths({path})) fail("the offer was refused");
                });
            // path is the file to send and base the name the conversation shows for it; the wait
            // ends at the line that reports this name as sent.
            const QString sent =
                QStringLiteral("发送文件 %1 成功").arg(QString::fromStdString(base));
            add("the upload", [=, this] {
                ui::ChatWindow* w = chat(name);
                return w && w->conversation().document()->toPlainText().contains(sent);
            });
        } else if (cmd == "fetch") {
            // Every offer link of the conversation clicked, the folder typed into the chooser.
            const std::string name = arg(1);
            const QString into = QString::fromStdString(arg(2));
            const int count = std::stoi(arg(3));
            // Queues two steps for each link, numbered from 1: a count of 2 gives qzoffer:1, its
            // chooser, qzoffer:2, its chooser. The condition on the link also requires that no
            // modal window is open, so the second click cannot come while the first chooser is
            // still there.
            for (int i = 1; i <= count; ++i) {
                const QString link = QStringLiteral("qzoffer:%1").arg(i);
                add(
                    "the offer",
                    [=, this] {
                        ui::ChatWindow* w = chat(name);
                        if (!w) return false;
                        auto range = w->conversation().link_range(link);
                        return range.first != range.second && !QApplication::activeModalWidget();
                    },
                    [=, this] {
                        ui::ChatWindow* w = open_chat(name);
                        // The signal is emitted as the view would on a click, which needs no mouse
                        // position and no scrolling to the link.
                        emit w->findChild<QTextBrowser*>(QString::number(ui::ChatWindow::view))
                            ->anchorClicked(QUrl(link));
                    });
                add(
                    "the folder chooser", [] { return modal<QFileDialog>() != nullptr; },
                    [=, this] { choose(into); });
            }
            // Counts the finished lines in the whole conversation, so all the downloads may run at
            // the same time and end in any order.
            add("the downloads", [=, this] {
                ui::ChatWindow* w = chat(name);
                return w && w->conversation().document()->toPlainText().count(
                                QStringLiteral("下载完成")) >= count;
            });
        } else if (cmd == "new_group") {
            const QString name = QString::fromStdString(arg(1));
            then("the new-group command", [this] {
                auto* panel = main()->group_panel();
                main()->tabs()->setCurrentWidget(panel);
                // The current item is set before the command runs, so that the command starts from
                // the top of the tree and not from a group chosen earlier.
                panel->group_tree()->setCurrentItem(panel->group_tree()->topLevelItem(0));
                panel->run_command(shell::cmd_group_new);
            });
            add(
                "the name dialog", [] { return modal_titled("新建群组") != nullptr; },
                [=, this] {
                    QWidget* d = modal_titled("新建群组");
                    d->findChild<QLineEdit*>("text")->setText(name);
                    d->findChild<QPushButton*>("ok")->click();
                });
            const std::string n = arg(1);
            add("the group in the list", [=, this] { return group_id(n) >= 0; });
        } else if (cmd == "add_member") {
            const std::string group = arg(1);
            // The group's row is made current first, then the send command is run to get the
            // window; group_window() is called without make here, so it relies on that command
            // having created it.
            then("the group's window, its information page", [=, this] {
                auto* panel = main()->group_panel();
                panel->group_tree()->setCurrentItem(panel->row(group_id(group)));
                panel->run_command(shell::cmd_group_send);
                auto* w = group_window(group);
                w->findChild<QTabWidget*>(QString::number(ui::GroupChatWindow::tab_pages))
                    ->setCurrentIndex(ui::GroupChatWindow::info_page);
            });
            // The add command is given only once the member list is on show, not while it is
            // loading.
            add(
                "the member list",
                [=, this] {
                    auto* page =
                        group_page<ui::GroupInfoPage>(group, ui::GroupChatWindow::info_page);
                    return page && page->view_state() == ui::ListLoading::shown_list;
                },
                [=, this] {
                    group_page<ui::GroupInfoPage>(group, ui::GroupChatWindow::info_page)
                        ->run_command(ui::GroupInfoPage::cmd_add);
                });
            pick(arg(2), arg(3), arg(4));
            // Expects exactly two members, so the group must have had one before. The answer lists
            // each as code:number followed by a space, for instance "ann:5 bob:9 ", and it is
            // cleared first because a condition may run more than once.
            add("the two members", [=, this] {
                auto* page = group_page<ui::GroupInfoPage>(group, ui::GroupChatWindow::info_page);
                if (!page || page->members().size() != 2 || QApplication::activeModalWidget())
                    return false;
                result_.clear();
                for (const auto& m : page->members())
                    result_ += platform::utf8_lossy(m.user.user_code) + ":" +
                               std::to_string(m.user.user_sid) + " ";
                return true;
            });
        } else if (cmd == "has_group") {
            const std::string group = arg(1);
            add(
                "the group in the list", [=, this] { return group_id(group) >= 0; },
                [=, this] {
                    main()->tabs()->setCurrentWidget(main()->group_panel());
                    // Goes through the entries itself because the role is needed, not the id; the
                    // answer reads like "role 1".
                    for (const auto& g : main()->group_panel()->book().entries())
                        if (g->group_name == gbk(group))
                            result_ = "role " + std::to_string(g->role);
                });
        } else if (cmd == "group_say") {
            const std::string group = arg(1);
            const QString text = QString::fromStdString(arg(2));
            then("the group's window", [=, this] {
                auto* panel = main()->group_panel();
                main()->tabs()->setCurrentWidget(panel);
                panel->group_tree()->setCurrentItem(panel->row(group_id(group)));
                panel->run_command(shell::cmd_group_send);
                auto* w = group_window(group);
                w->findChild<QTextEdit*>(QString::number(ui::ChatPane::input))
                    ->insertPlainText(text);
                w->findChild<QPushButton*>(QString::number(ui::ChatPane::send_button))->click();
            });
            // The command is answered only when the text stands in the conversation, not as soon
            // as the button was clicked.
            group_shows(group, text);
        } else if (cmd == "group_has") {
            const std::string group = arg(1);
            // Waits for a window that the client made by itself, as group_shows() makes none; only
            // afterwards is it brought up.
            group_shows(group, QString::fromStdString(arg(2)));
            then("the window opened", [=, this] { group_window(group)->open_chat(); });
        } else if (cmd == "share") {
            const std::string group = arg(1), path = arg(2);
            const QString base = QString::fromStdString(arg(3));
            then("the files page", [=, this] {
                auto* w = group_window(group, true);
                w->open_chat();
                w->findChild<QTabWidget*>(QString::number(ui::GroupChatWindow::tab_pages))
                    ->setCurrentIndex(ui::GroupChatWindow::files_page);
            });
            // The upload waits until the page shows its list, so it does not start while the page
            // is still loading.
            add(
                "the list of shared files",
                [=, this] {
                    auto* p =
                        group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page);
                    return p && p->view() == ui::GroupFilesPage::shown_list;
                },
                [=, this] {
                    group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page)
                        ->upload(path);
                });
            // Both must hold: no transfer still running and the name in the list. The names are
            // GBK and go through shown() for the comparison.
            add("the shared file listed", [=, this] {
                auto* p = group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page);
                if (!p || p->active_transfers() != 0) return false;
                for (const auto& f : p->files())
                    if (shown(f.file_name) == base) return true;
                return false;
            });
        } else if (cmd == "fetch_shared") {
            const std::string group = arg(1);
            const QString base = QString::fromStdString(arg(2));
            const QString into = QString::fromStdString(arg(3));
            then("the files page", [=, this] {
                auto* w = group_window(group, true);
                w->open_chat();
                w->findChild<QTabWidget*>(QString::number(ui::GroupChatWindow::tab_pages))
                    ->setCurrentIndex(ui::GroupChatWindow::files_page);
            });
            // Null until the page shows its list. The item is looked up again in the act, because
            // a reload of the list may have replaced it since the condition was met.
            auto row = [=, this]() -> QTreeWidgetItem* {
                auto* p = group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page);
                if (!p || p->view() != ui::GroupFilesPage::shown_list) return nullptr;
                auto* list = p->files_view();
                for (int i = 0; i < list->topLevelItemCount(); ++i)
                    if (list->topLevelItem(i)->text(0) == base) return list->topLevelItem(i);
                return nullptr;
            };
            add(
                "the shared file listed", [=, this] { return row() != nullptr; },
                [=, this] {
                    auto* p =
                        group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page);
                    p->files_view()->setCurrentItem(row());
                    p->run_command(ui::GroupFilesPage::cmd_download);
                });
            add(
                "the folder chooser", [] { return modal<QFileDialog>() != nullptr; },
                [=, this] { choose(into); });
            // The chooser must be closed, no transfer may be running, and the conversation must
            // have the line that names the file as finished, so a transfer that ended without
            // success is not taken for a download.
            add("the download", [=, this] {
                auto* p = group_page<ui::GroupFilesPage>(group, ui::GroupChatWindow::files_page);
                // The window's line about the finished download, with the file's link.
                return p && p->active_transfers() == 0 && !QApplication::activeModalWidget() &&
                       group_window(group)->conversation().document()->toPlainText().contains(
                           QStringLiteral("您下载的文件  %1 已完成").arg(base));
            });
        } else if (cmd == "open_app") {
            const int index = std::stoi(arg(1));
            // Taken while the command starts, before the button is clicked, so that a window
            // absent from it is new. It is shared because the condition is stored as a copyable
            // function; its pointers are only compared, never followed, so windows that have gone
            // since do no harm.
            auto before = std::make_shared<QWidgetList>(QApplication::topLevelWidgets());
            then("the applications page", [=, this] {
                main()->tabs()->setCurrentIndex(1);
                auto* page = main()->findChild<QWidget*>("237");
                // The buttons are named by number from 5000 on, so index 3 is the button "5003".
                page->findChild<QPushButton*>(QString::number(5000 + index))->click();
            });
            // Windows without a title are passed over, which leaves out helpers such as popups;
            // the title of the first one that fits is the answer.
            add("the application's window", [=, this] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && !before->contains(w) && !w->windowTitle().isEmpty()) {
                        result_ = w->windowTitle().toStdString();
                        return true;
                    }
                return false;
            });
        } else if (cmd == "history") {
            const std::string name = arg(1);
            const QString text = QString::fromStdString(arg(2));
            then("the history button", [=, this] {
                open_chat(name)
                    ->findChild<QPushButton*>(QString::number(ui::ChatWindow::history_button))
                    ->click();
            });
            // The window alone is not enough: its texts must contain the wanted one, so the step
            // also waits until the conversation has been loaded.
            add("the conversation in the history", [=, this] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->objectName() == "history" &&
                        texts_of(w).contains(text)) {
                        result_ = w->windowTitle().toStdString();
                        return true;
                    }
                return false;
            });
        } else if (cmd == "close") {
            const QString title = QString::fromStdString(arg(1));
            // Closes every visible window with exactly this title. The next step then waits until
            // none is left, and it is met at once if there was none.
            then("the window", [=, this] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->windowTitle() == title) w->close();
            });
            add("the window closed", [=, this] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->windowTitle() == title) return false;
                return true;
            });
        } else if (cmd == "expect_box") {
            const QString text = QString::fromStdString(arg(1));
            const QString picture = QString::fromStdString(arg(2));
            add(
                "the message box",
                [=, this] {
                    auto* box = modal<QMessageBox>();
                    return box && box->text().contains(text);
                },
                [=, this] {
                    auto* box = modal<QMessageBox>();
                    windows_picture().save(picture);
                    // Answered before the box goes: closing it may end the program.
                    answered_ = true;
                    answer("ok " + box->text().toStdString());
                    // The click is queued, so this act returns first. With the box as its context
                    // it is dropped if the box is destroyed before its turn. The first of the
                    // box's buttons is the one pressed.
                    QTimer::singleShot(0, box, [box] { box->buttons().front()->click(); });
                });
        } else if (cmd == "quit") {
            // This may end the event loop; main() then prints "@@ exit" with the exit code, as the
            // last line of the output.
            then("the quit button", [this] {
                main()
                    ->findChild<QToolButton*>(QString::number(ui::MainWindow::button_quit))
                    ->click();
            });
        } else {
            // No step was queued, and fail() marks the command as answered, so the client stays
            // ready for the next line.
            fail("unknown command " + cmd);
        }
    }

    // Ready means a visible main window, a group panel in state 4 and no modal window on top. The
    // answer is the window's title, a tab and the count since the program began, such as "dialogs
    // 1".
    void wait_ready() {
        add(
            "the main window with its groups",
            [this] {
                return main() && main()->isVisible() && main()->group_panel()->state() == 4 &&
                       !QApplication::activeModalWidget();
            },
            [this] {
                result_ =
                    main()->windowTitle().toStdString() + "\tdialogs " + std::to_string(dialogs_);
            });
    }

    // A window that does not exist yet counts as not showing the text, so the wait goes on instead
    // of failing.
    void group_shows(const std::string& group, const QString& text) {
        add("the group's conversation", [=, this] {
            auto* w = group_window(group);
            return w && w->conversation().document()->toPlainText().contains(text);
        });
    }

    // Typed into the chooser, as a person would: its list fills in the background.
    static void choose(const QString& path) {
        auto* d = modal<QFileDialog>();
        // fileNameEdit is the name of the edit inside Qt's own file dialog; a native dialog of the
        // platform would not have it.
        d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        // accept() is protected in QFileDialog but public in QDialog. Being virtual, it still runs
        // the version of the file dialog, which checks the typed path.
        static_cast<QDialog*>(d)->accept();
    }

    // Not owned. main() creates the client before the driver and so destroys it after.
    app::ClientApp& client_;
    QSocketNotifier* notifier_;
    QTimer timer_;
    std::string input_;
    std::deque<std::string> lines_;
    std::deque<Step> steps_;
    std::string result_;
    // True at the start because no command has run yet; otherwise the first tick would send an
    // "ok" that nobody asked for.
    bool answered_ = true;
    QDeadlineTimer deadline_;
    int dialogs_ = 0;  // login dialogs shown
};

}  // namespace

int main(int argc, char** argv) {
    // Ends with the test that started it, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The signal is sent only for a parent that ends after the call above. If it had ended before,
    // this process already belongs to process 1 and no signal would come, so it leaves here.
    if (::getppid() == 1) return 3;
    // Split before QApplication is made, because that takes the options it knows out of argc and
    // argv.
    std::vector<std::string> tokens = shell::split_command_line(argc, argv);
    QApplication qt_app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QZMRSoft"));
    // There are moments with no window open, such as between the login dialog and the main window;
    // they must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::qt::install_chinese_translations(qt_app);
    platform::qt::QtPrompts prompts;
    platform::install_prompts(&prompts);
    int code;
    {
        // The block destroys driver, log and client in that order while the application object and
        // the prompts still exist. The prompts are taken out only after it, before their object
        // goes.
        app::ClientApp client;
        BoxLog boxes;
        // Made before start(), so its timer and input are in place for any dialog that start()
        // itself may run.
        Driver driver(client);
        bool run = client.start(std::move(tokens));
        // When start() says not to run, the loop is never entered and 1 stands in for its result;
        // client.exit() is called in both cases and decides the exit code.
        int loop = run ? QApplication::exec() : 1;
        code = client.exit(loop);
    }
    platform::install_prompts(nullptr);
    std::cerr << "day_client: exit " << code << std::endl;
    std::cout << "@@ exit " << code << std::endl;
    return code;
}
