#include "history_window.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <map>

#include "directory.h"
#include "kit.h"

namespace history {

namespace {

std::map<std::string, QPointer<HistoryWindow>> windows;

QColor colour_of(uint32_t colorref) {
    return QColor(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
}

QString size_text(int64_t bytes) {
    return QString::asprintf("%0.02f KB", static_cast<double>(bytes) / 1024);
}

QString partner_name(const qz_history_record& r) {
    qzkit::Directory directory;
    const std::string division = qzkit::field_bytes(r.division, sizeof r.division);
    for (const auto& p : directory.people(r.server_id, division))
        if (p.user_id == r.user_id) return qzkit::from_gbk(p.user_name);
    return QString::fromUtf8("对方");
}

}  // namespace

HistoryWindow::HistoryWindow(std::vector<Message> messages, QString own_name, QString partner,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), messages_(std::move(messages)), own_(std::move(own_name)),
      partner_(std::move(partner)) {
    setObjectName(QStringLiteral("history"));
    auto* layout = new QVBoxLayout(this);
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
    days_->setMinimumWidth(days_->fontMetrics().horizontalAdvance(QStringLiteral("2024-12-31（999）")) + 30);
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
    connect(days_, &QListWidget::currentTextChanged, this,
            [this](const QString& t) { show_day(t.left(10)); });
    setWindowTitle(QString::fromUtf8("与%1的会话记录").arg(partner_));
    search();
    resize(sizeHint().expandedTo(QSize(640, 440)));
}

void HistoryWindow::search() {
    std::map<QString, int> count;
    for (const auto& m : messages_)
        if (contains(m, search_->text())) ++count[day_of(m)];
    days_->blockSignals(true);
    days_->clear();
    for (const auto& [day, n] : count) days_->addItem(QStringLiteral("%1（%2）").arg(day).arg(n));
    days_->blockSignals(false);
    if (days_->count() == 0) {
        view_->setPlainText(search_->text().trimmed().isEmpty() ? QString::fromUtf8("没有会话记录。")
                                                                : QString::fromUtf8("没有找到包含“%1”的记录。").arg(search_->text().trimmed()));
        return;
    }
    days_->setCurrentRow(days_->count() - 1);
}

void HistoryWindow::show_day(const QString& day) {
    std::vector<const Message*> shown;
    for (const auto& m : messages_)
        if (day_of(m) == day && contains(m, search_->text())) shown.push_back(&m);
    render(shown);
}

void HistoryWindow::render(const std::vector<const Message*>& shown) {
    view_->clear();
    QTextCursor c(view_->document());
    int picture = 0;
    for (const Message* m : shown) {
        QTextCharFormat head;
        head.setFontFamilies({QStringLiteral("宋体")});
        head.setFontPointSize(225 / 20.0);
        head.setForeground(m->sent ? QColor(0x22, 0x8B, 0x22) : QColor(0x8A, 0x2B, 0xE2));
        c.insertText((m->sent ? own_ : partner_) + QStringLiteral(" ") +
                         QDateTime::fromSecsSinceEpoch(m->time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                         QStringLiteral("\n"),
                     head);
        QTextCharFormat body;
        body.setFontFamilies({QStringLiteral("宋体")});
        body.setFontPointSize(m->kind == Message::styled_text ? m->size * m->size / 20.0 : 9);
        body.setForeground(m->kind == Message::styled_text ? colour_of(m->colour) : QColor(Qt::black));
        if (m->kind == Message::file_offer) {
            c.insertText(QString::fromUtf8("[文件] %1（%2）").arg(m->text, size_text(m->offer_size)), body);
        } else {
            size_t next = 0;
            const int total = static_cast<int>(m->text.size() + m->pictures.size());
            int from_text = 0;
            for (int i = 0; i < total; ++i) {
                if (next < m->pictures.size() && m->pictures[next].position == i) {
                    QImage img = m->pictures[next].image;
                    if (img.width() > 92 || img.height() > 92)
                        img = img.scaled(std::min(img.width(), 92), std::min(img.height(), 92));
                    const QUrl name(QStringLiteral("qzhistory:%1").arg(++picture));
                    view_->document()->addResource(QTextDocument::ImageResource, name, img);
                    QTextImageFormat f;
                    f.setName(name.toString());
                    c.insertImage(f);
                    ++next;
                } else if (from_text < m->text.size()) {
                    c.insertText(m->text.mid(from_text++, 1), body);
                }
            }
        }
        c.insertText(QStringLiteral("\n\n"), body);
    }
}

int32_t run(intptr_t record, intptr_t) {
    if (!record) return -1;
    const auto& r = *reinterpret_cast<const qz_history_record*>(record);
    const std::string key = std::to_string(r.server_id) + "/" +
                            qzkit::field_bytes(r.division, sizeof r.division) + "/" +
                            std::to_string(r.user_id);
    auto& w = windows[key];
    if (!w) {
        auto messages = load(r);
        if (!messages) return -1;
        w = new HistoryWindow(std::move(*messages), qzkit::from_gbk(qzkit::config("user_name")),
                              partner_name(r));
        w->setAttribute(Qt::WA_DeleteOnClose);
    }
    w->show();
    w->raise();
    w->activateWindow();
    return 0;
}

void close_windows() {
    for (auto& [key, w] : windows) delete w.data();
    windows.clear();
}

}  // namespace history
