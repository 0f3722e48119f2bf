// A chat history window: the days that hold messages (with their counts), the chosen day's
// messages rendered as the chat windows render them, and a search over all of it. The
// conversation history and the group history show their messages in it.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "chat_content.h"

class QLineEdit;
class QListWidget;
class QTextBrowser;
class QVBoxLayout;

namespace qzkit {

struct ChatLine {
    QString day;       // "yyyy-MM-dd": the day it is listed under
    QString when;      // the time shown in its header
    bool own = false;  // sent by the session's own user
    QString sender;
    ChatContent content;
};

// What a search looks at: the text, and for an offer the file name.
bool chat_contains(const ChatContent& c, const QString& query);

class ChatHistoryWindow : public QWidget {
  public:
    ChatHistoryWindow(std::vector<ChatLine> lines, const QString& title, QWidget* parent = nullptr);
    // Lists the days whose messages match the search text, and shows the last of them.
    void search();
    // Shows these lines in place of the ones it had, keeping the search text.
    void set_lines(std::vector<ChatLine> lines);
    // Puts a row of the caller's above the search row (a choice of what is shown).
    void add_top_row(QWidget* row);

  private:
    void show_day(const QString& day);
    void render(const std::vector<const ChatLine*>& shown);

    std::vector<ChatLine> lines_;
    QVBoxLayout* layout_;
    QLineEdit* search_;
    QListWidget* days_;
    QTextBrowser* view_;
};

}  // namespace qzkit
