// The conversation history (0x10000004): the session user's conversation with one friend, by
// day, with a search over all of it. One window per friend, kept while the module is loaded.
#pragma once

#include <QWidget>
#include <vector>

#include "conversation.h"
#include "qzmodule.h"

class QLineEdit;
class QListWidget;
class QTextBrowser;

namespace history {

constexpr int32_t code = 0x10000004;

class HistoryWindow : public QWidget {
  public:
    HistoryWindow(std::vector<Message> messages, QString own_name, QString partner_name,
                  QWidget* parent = nullptr);
    // Lists the days whose messages match the search text, and shows the chosen day's.
    void search();

  private:
    void show_day(const QString& day);
    void render(const std::vector<const Message*>& shown);

    std::vector<Message> messages_;
    QString own_, partner_;
    QLineEdit* search_;
    QListWidget* days_;
    QTextBrowser* view_;
};

// work(record, 0): opens (or raises) the window of the record's party. 0, or -1 without a
// record or when the conversation could not be read.
int32_t run(intptr_t record, intptr_t b);
void close_windows();

}  // namespace history
