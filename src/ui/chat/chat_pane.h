// The conversation and the input that every chat window shows: the view, the colour and size
// lists, the input of at most 1000 characters in the chosen format, the history, close and
// send buttons and the "▽" menu of the send key. The window around it decides what a send,
// a close, the history and a link click do.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "shell/chat/chat_content.h"
#include "shell/chat/chat_rules.h"
#include "ui/chat/chat_view.h"

class QComboBox;
class QHBoxLayout;
class QMenu;
class QPushButton;
class QTextBrowser;
class QTextEdit;
class QUrl;

namespace ui {

// The Chinese edit menu of the view and the input: copy, cut, paste, select all. The caller
// owns it.
QMenu* chat_edit_menu(QTextEdit* edit, QWidget* parent);

class ChatPane : public QWidget {
  public:
    enum Control {
        view = 1031,
        colour_list = 1033,
        size_list = 1034,
        input = 1032,
        history_button = 1010,
        close_button = 2,
        send_button = 1009,
        send_key_button = 1053,
    };
    static constexpr int send_key_menu_id = 287;
    static constexpr int input_limit = 1000;

    struct Actions {
        std::function<void()> send;             // the send button or the send key
        std::function<void()> close;            // the close button
        std::function<void()> history;          // the history button
        std::function<void(const QUrl&)> link;  // a link in the view was clicked
        std::function<void(int)> picture;       // a received picture (its index) double-clicked
    };

    // The settings are those of the user (division, user code): shared by all chat windows.
    ChatPane(Actions actions, std::string division, std::string user_code,
             QWidget* parent = nullptr);
    ~ChatPane() override;

    // A button beside the lists (the one-to-one window's screenshot button).
    void add_tool(QPushButton* b);
    ConversationDocument& conversation() { return *conversation_; }
    QTextEdit* input_edit() const { return input_; }
    QMenu* send_key_menu() const { return menu_; }
    const shell::InputFormat& format() const { return format_; }

    // The input's text and pictures, in the format chosen.
    void apply_input_format(bool caret_to_end);
    void insert_picture(const QImage& image);
    void clear_input();
    void focus_input();
    // The format chosen is kept for the next window (the close button).
    void store_format();
    // Empties the input and hides the window; the close button and Escape store the format,
    // the close box does not.
    void close_window(bool store);
    void scroll_to_bottom();

    // Format 1 and format 2 kinds 1 and 3; false for any other content. plain_header heads a
    // format-1 message, header the others (in header_colour).
    bool show_text_message(const shell::ChatContent& c, const std::string& content,
                           const std::string& plain_header, const std::string& header,
                           int32_t header_colour);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void input_changed();
    // with_last_edit: the formatting joins the edit the person just made.
    void format_input(bool caret_to_end, bool with_last_edit);
    void choose_send_key(shell::SendKey key);
    void update_send_key_ticks();
    shell::SettingStore settings() const;

    Actions actions_;
    std::string division_;
    std::string user_code_;
    shell::InputFormat format_;
    QTextBrowser* view_ = nullptr;
    QTextEdit* input_ = nullptr;
    QComboBox* colours_ = nullptr;
    QComboBox* sizes_ = nullptr;
    QMenu* menu_ = nullptr;
    QHBoxLayout* tools_ = nullptr;
    std::unique_ptr<ConversationDocument> conversation_;
    bool formatting_ = false;
    std::pair<int, int> last_insert_;  // where the last change added, and how much
};

}  // namespace ui
