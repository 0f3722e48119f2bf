/*
 * Shows chat lines grouped by day and filtered by a search text. search() counts the matching
 * lines of each day and fills the day list; selecting a day there fires currentTextChanged, which
 * leads to show_day() and then render(). show_day() filters again with the text in the search box
 * at that moment. The window owns its lines, and set_lines() replaces them and goes through
 * search() again.
 */
#include "chat_history.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace qzkit {

namespace {

QColor colour_of(uint32_t colorref) {
    // Red is the low byte: 0x000000FF gives (255, 0, 0).
    return QColor(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
}

QString size_text(int64_t bytes) {
    return QString::asprintf("%0.02f KB", static_cast<double>(bytes) / 1024);
}

}  // namespace

bool chat_contains(const ChatContent& c, const QString& query) {
    // A blank query matches every line, so an empty search box lists the whole history.
    return query.trimmed().isEmpty() || c.text.contains(query.trimmed(), Qt::CaseInsensitive);
}

ChatHistoryWindow::ChatHistoryWindow(std::vector<ChatLine> lines, const QString& title,
                                     QWidget* parent)
    : QWidget(parent, Qt::Window), lines_(std::move(lines)) {
    // Kept in layout_ as well, because add_top_row() inserts into it later.
    auto* layout = layout_ = new QVBoxLayout(this);
    auto* find_row = new QHBoxLayout;
    auto* label = new QLabel(QString::fromUtf8("查找内容："), this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setAccessibleName(label->text());
    auto* find = new QPushButton(QString::fromUtf8("查找"), this);
    find->setObjectName(QStringLiteral("find"));
    find_row->addWidget(label);
    find_row->addWidget(search_, 1);
    find_row->addWidget(find);
    layout->addLayout(find_row);

    auto* body = new QHBoxLayout;
    days_ = new QListWidget(this);
    days_->setObjectName(QStringLiteral("days"));
    days_->setAccessibleName(QString::fromUtf8("日期"));
    // Wide enough for a date with a three-digit count, measured in the list's own font.
    days_->setMinimumWidth(
        days_->fontMetrics().horizontalAdvance(QStringLiteral("2024-12-31（999）")) + 30);
    days_->setMaximumWidth(days_->minimumWidth() + 40);
    view_ = new QTextBrowser(this);
    view_->setObjectName(QStringLiteral("view"));
    view_->setAccessibleName(QString::fromUtf8("聊天记录"));
    view_->setMinimumSize(420, 360);
    body->addWidget(days_);
    body->addWidget(view_, 1);
    layout->addLayout(body);

    auto* close = new QPushButton(QString::fromUtf8("关闭"), this);
    close->setObjectName(QStringLiteral("close"));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(close);
    layout->addLayout(bottom);

    connect(find, &QPushButton::clicked, this, [this] { search(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { search(); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // The label holds the date and the count, as in "2024-12-31（3）"; its first ten characters are
    // the day that show_day() compares.
    connect(days_, &QListWidget::currentTextChanged, this,
            [this](const QString& t) { show_day(t.left(10)); });
    setWindowTitle(title);
    // Runs after the connections are made and view_ exists, since selecting the last day here has
    // to reach show_day().
    search();
    resize(sizeHint().expandedTo(QSize(640, 440)));
}

void ChatHistoryWindow::search() {
    // The map sorts its keys, and "yyyy-MM-dd" texts sort in date order, so the newest day ends up
    // last.
    std::map<QString, int> count;
    for (const auto& l : lines_)
        if (chat_contains(l.content, search_->text())) ++count[l.day];
    // Clearing the list can change its current row, which would render a day in the middle of the
    // refill.
    days_->blockSignals(true);
    days_->clear();
    for (const auto& [day, n] : count) days_->addItem(QStringLiteral("%1（%2）").arg(day).arg(n));
    days_->blockSignals(false);
    // With no row to select, no signal will refresh the view, so the message is put there
    // directly.
    if (days_->count() == 0) {
        view_->setPlainText(
            search_->text().trimmed().isEmpty()
                ? QString::fromUtf8("没有会话记录。")
                : QString::fromUtf8("没有找到包含“%1”的记录。").arg(search_->text().trimmed()));
        return;
    }
    // clear() left no current row, so this counts as a change and renders the day even if the same
    // one was shown before.
    days_->setCurrentRow(days_->count() - 1);
}

void ChatHistoryWindow::show_day(const QString& day) {
    // Points into lines_, so the list must not outlast a change of the lines; render() uses it up
    // at once.
    std::vector<const ChatLine*> shown;
    for (const auto& l : lines_)
        if (l.day == day && chat_contains(l.content, search_->text())) shown.push_back(&l);
    render(shown);
}

void ChatHistoryWindow::render(const std::vector<const ChatLine*>& shown) {
    view_->clear();
    QTextCursor c(view_->document());
    int picture = 0;
    for (const ChatLine* line : shown) {
        const ChatContent* m = &line->content;
        QTextCharFormat head;
        head.setFontFamilies({QStringLiteral("宋体")});
        // 11.25 points, which is also what a styled text of size 15 gets below.
        head.setFontPointSize(225 / 20.0);
        head.setForeground(line->own ? QColor(0x22, 0x8B, 0x22) : QColor(0x8A, 0x2B, 0xE2));
        c.insertText(line->sender + QStringLiteral(" ") + line->when + QStringLiteral("\n"), head);
        QTextCharFormat body;
        body.setFontFamilies({QStringLiteral("宋体")});
        // The size number grows by its square: 11 gives 6.05 points, 15 gives 11.25 and 35 gives
        // 61.25.
        body.setFontPointSize(m->kind == ChatContent::styled_text ? m->size * m->size / 20.0 : 9);
        body.setForeground(m->kind == ChatContent::styled_text ? colour_of(m->colour)
                                                               : QColor(Qt::black));
        if (m->kind == ChatContent::file_offer) {
            c.insertText(
                QString::fromUtf8("[文件] %1（%2）").arg(m->text, size_text(m->offer_size)), body);
        } else {
            size_t next = 0;
            // Text and pictures share one row of positions, as read_chat_content() counts them.
            // "ab" with a picture at 1 has total 3 and comes out as a, picture, b.
            const int total = static_cast<int>(m->text.size() + m->pictures.size());
            int from_text = 0;
            for (int i = 0; i < total; ++i) {
                if (next < m->pictures.size() && m->pictures[next].position == i) {
                    QImage img = m->pictures[next].image;
                    // Each side is limited on its own, so 200 x 50 becomes 92 x 50 and the
                    // proportions can change.
                    if (img.width() > 92 || img.height() > 92)
                        img = img.scaled(std::min(img.width(), 92), std::min(img.height(), 92));
                    // The counter runs on across all lines shown, because the document finds an
                    // image by its name and a repeated name would replace an earlier picture.
                    const QUrl name(QStringLiteral("qzhistory:%1").arg(++picture));
                    view_->document()->addResource(QTextDocument::ImageResource, name, img);
                    QTextImageFormat f;
                    f.setName(name.toString());
                    c.insertImage(f);
                    ++next;
                } else if (from_text < m->text.size()) {
                    // from_text moves only when a character is written, so a picture takes up a
                    // position without using up text.
                    c.insertText(m->text.mid(from_text++, 1), body);
                }
            }
        }
        c.insertText(QStringLiteral("\n\n"), body);
    }
}

void ChatHistoryWindow::add_top_row(QWidget* row) {
    // Index 0 is above the search row, and a later call goes above an earlier one. The layout
    // makes the row a child of this window, which then owns it.
    layout_->insertWidget(0, row);
}

void ChatHistoryWindow::set_lines(std::vector<ChatLine> lines) {
    lines_ = std::move(lines);
    // Rebuilds the day list from the new lines and moves the selection to the last matching day.
    search();
}

}  // namespace qzkit
