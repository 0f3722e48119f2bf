// The conversation window between the logged-in user and one friend (dialog 148).
#pragma once

#include <QImage>
#include <memory>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/qt/window_messages.h"
#include "shell/chat/chat_file_tasks.h"
#include "shell/chat/chat_rules.h"
#include "shell/chat/chat_sender.h"
#include "transfer/offers.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/chat_seam.h"
#include "ui/chat/chat_view.h"

class QMenu;
class QUrl;

namespace ui {

// What the window needs of the main window and the friend it talks to.
class ChatHost {
  public:
    virtual ~ChatHost() = default;
    // The friend's identity (server, division, user number, user name); it never changes.
    virtual transfer::Party partner() const = 0;
    // The friend's remark when there is one, else the user name (GBK).
    virtual std::string partner_shown_name() const = 0;
    // Receives 2027 with mode 3 after files were sent or received; may be null.
    virtual std::shared_ptr<platform::MessageTarget> main_window() = 0;
    // Runs a function module by its code (the conversation history).
    virtual int32_t run_module(int32_t code, intptr_t a, intptr_t b) = 0;
    // A picture from the screenshot tool (module 0x1000000B); null when it gave none.
    virtual QImage take_screenshot() = 0;
    // Hands a fetched file or folder to the desktop, which opens it as it opens any document.
    virtual void open_with_desktop(const QUrl& url);
    // Where the picture viewer saves a picture; empty when the person cancelled.
    virtual QString choose_picture_file(QWidget* over);
};

// A top-level dialog window, hidden rather than destroyed when closed.
class ChatWindow : public ChatWindowSeam {
  public:
    enum Control {
        view = ChatPane::view,
        colour_list = ChatPane::colour_list,
        size_list = ChatPane::size_list,
        input = ChatPane::input,
        history_button = ChatPane::history_button,
        close_button = ChatPane::close_button,
        send_button = ChatPane::send_button,
        screenshot_button = 1011,
        send_key_button = ChatPane::send_key_button,
    };
    static constexpr int send_key_menu_id = ChatPane::send_key_menu_id;
    static constexpr int input_limit = ChatPane::input_limit;

    explicit ChatWindow(ChatHost& host, QWidget* parent = nullptr);
    // The window owns its host.
    explicit ChatWindow(std::unique_ptr<ChatHost> host, QWidget* parent = nullptr);
    ~ChatWindow() override;

    // Shows the window normally, in front, with the focus in the input.
    void open_chat();
    // Renders one message; self marks the window's own echo.
    void show_message(const std::string& sender_name, const std::string& content, int32_t time,
                      bool self);
    // One upload task per (file name, folder) pair.
    void send_files(const std::vector<std::pair<std::string, std::string>>& files);
    // Paths a person dropped or chose: the sendable ones are sent, too large ones refused once
    // each. True when at least one was sent.
    bool offer_paths(const std::vector<std::string>& paths);

    platform::MessageTarget& messages() override { return *messages_; }
    // The friend's remark changed: the caption follows.
    void rename(const shell::Friend& f) override;
    // Files chosen in the main window, as offer_paths.
    bool send_files(const std::vector<std::string>& paths) override { return offer_paths(paths); }
    ConversationDocument& conversation() { return pane_->conversation(); }
    QMenu* send_key_menu() const { return pane_->send_key_menu(); }
    void stop_work() override;
    bool work_finished() override;
    // Serves events until the queued sends and the file tasks have ended (tests).
    void finish_background_work();

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

  private:
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void build();
    void send();
    void close_storing();
    void link_clicked(const QUrl& url);
    void open_fetched(const QUrl& url);
    void view_picture(int index);
    void show_offer(const std::string& sender_name, const shell::ChatContent& c,
                    const std::string& content, int32_t time, bool self);
    void start_download(QTextCursor link, const transfer::OfferContent& offer);
    void screenshot();
    void history();
    int64_t add_task_line(shell::TaskDirection d, const std::string& shown_name);

    std::unique_ptr<ChatHost> owned_host_;
    ChatHost& host_;
    shell::ChatSelf self_;
    ChatPane* pane_ = nullptr;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    shell::TaskWindows task_windows_;
    shell::ChatSendQueue sends_;
    shell::TaskThreads tasks_;
    int offer_links_ = 0;
    std::vector<std::string> fetched_;  // what finished downloads wrote, by link number
};

}  // namespace ui
