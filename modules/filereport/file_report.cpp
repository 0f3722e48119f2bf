#include "file_report.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "kit.h"

namespace filereport {

using filemanager::FileRow;

namespace {

QPointer<FileReportWindow> window;

const QColor received_colour(0x3a, 0x7b, 0xd5), sent_colour(0x4c, 0xaf, 0x50);

QDate local_day(int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).date();
}

int64_t now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

std::vector<DayCount> daily_counts(const std::vector<FileRow>& received,
                                   const std::vector<FileRow>& sent, int64_t now, int days) {
    std::vector<DayCount> out(static_cast<size_t>(std::max(days, 0)));
    const QDate today = local_day(now);
    auto place = [&](const FileRow& r, int DayCount::*field) {
        const qint64 back = local_day(r.created).daysTo(today);
        if (r.created <= 0 || back < 0 || back >= days) return;
        ++(out[static_cast<size_t>(days - 1 - back)].*field);
    };
    for (const auto& r : received) place(r, &DayCount::received);
    for (const auto& r : sent) place(r, &DayCount::sent);
    return out;
}

Totals totals(const std::vector<FileRow>& received, const std::vector<FileRow>& sent) {
    Totals t;
    for (const auto& r : received) {
        ++t.received;
        t.received_bytes += r.size;
        if (r.state == 2) ++t.downloaded;
    }
    for (const auto& r : sent) {
        ++t.sent;
        t.sent_bytes += r.size;
    }
    return t;
}

QString totals_text(const Totals& t) {
    return QString::fromUtf8("收到 %1 个文件（%2），已下载 %3 个；发出 %4 个文件（%5）。")
        .arg(t.received)
        .arg(filemanager::size_text(t.received_bytes))
        .arg(t.downloaded)
        .arg(t.sent)
        .arg(filemanager::size_text(t.sent_bytes));
}

DayChart::DayChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chart"));
    setAccessibleName(QString::fromUtf8("最近%1天的文件数").arg(chart_days));
    setMinimumSize(620, 180);
}

void DayChart::set_counts(std::vector<DayCount> counts, int64_t now) {
    counts_ = std::move(counts);
    now_ = now;
    update();
}

void DayChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QFontMetrics fm = p.fontMetrics();
    const int line = fm.height();
    const QRect plot =
        rect().adjusted(fm.horizontalAdvance(QStringLiteral("000")) + 8, line + 8, -8, -(line + 6));
    int top = 1;
    for (const auto& d : counts_) top = std::max({top, d.received, d.sent});

    // The legend above, the scale at the left.
    p.setPen(palette().text().color());
    int x = plot.left();
    for (auto [colour, text] : {std::pair{received_colour, QString::fromUtf8("收到")},
                                std::pair{sent_colour, QString::fromUtf8("发出")}}) {
        p.fillRect(QRect(x, 4, line - 4, line - 4), colour);
        p.drawText(x + line, 4 + fm.ascent() - 2, text);
        x += line + fm.horizontalAdvance(text) + 16;
    }
    p.drawText(QRect(0, plot.top() - line / 2, plot.left() - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(top));
    p.drawText(QRect(0, plot.bottom() - line / 2, plot.left() - 4, line),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.setPen(palette().mid().color());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());

    if (counts_.empty()) return;
    const double slot = static_cast<double>(plot.width()) / static_cast<double>(counts_.size());
    const int bar = std::max(1, static_cast<int>(slot / 2.5));
    const QDate last = QDateTime::fromSecsSinceEpoch(now_).date();
    for (size_t i = 0; i < counts_.size(); ++i) {
        const int left = plot.left() + static_cast<int>(slot * static_cast<double>(i));
        auto draw = [&](int n, int offset, const QColor& colour) {
            const int h = n * plot.height() / top;
            if (h > 0) p.fillRect(QRect(left + offset, plot.bottom() - h, bar, h), colour);
        };
        draw(counts_[i].received, 1, received_colour);
        draw(counts_[i].sent, 1 + bar, sent_colour);
        const int back = static_cast<int>(counts_.size() - 1 - i);
        if (back % 5 == 0) {
            p.setPen(palette().text().color());
            p.drawText(QRect(left - 20, plot.bottom() + 2, static_cast<int>(slot) + 40, line),
                       Qt::AlignHCenter | Qt::AlignTop,
                       last.addDays(-back).toString(QStringLiteral("MM-dd")));
        }
    }
}

FileReportWindow::FileReportWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("file_report"));
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summary"));
    layout->addWidget(summary_);
    auto* caption = new QLabel(QString::fromUtf8("最近%1天每天的文件数：").arg(chart_days), this);
    layout->addWidget(caption);
    chart_ = new DayChart(this);
    layout->addWidget(chart_);
    table_ = new QTreeWidget(this);
    table_->setObjectName(QStringLiteral("files"));
    table_->setRootIsDecorated(false);
    table_->setHeaderLabels({QString::fromUtf8("方向"), QString::fromUtf8("文件名"),
                             QString::fromUtf8("大小"), QString::fromUtf8("状态"),
                             QString::fromUtf8("时间"), QString::fromUtf8("发送人")});
    table_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->setMinimumHeight(200);
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    auto* again = new QPushButton(QString::fromUtf8("刷新"), this);
    again->setObjectName(QStringLiteral("refresh"));
    auto* close = new QPushButton(QString::fromUtf8("关闭"), this);
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(again);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(again, &QPushButton::clicked, this, [this] { refresh(now_seconds()); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    setWindowTitle(QString::fromUtf8("文件报表"));
    refresh(now_seconds());
    resize(sizeHint().expandedTo(QSize(700, 560)));
}

void FileReportWindow::refresh(int64_t now) {
    const auto received = filemanager::received_files();
    const auto sent = filemanager::sent_files();
    summary_->setText(totals_text(totals(received, sent)));
    chart_->set_counts(daily_counts(received, sent, now), now);
    // Newest first, both directions together.
    std::vector<const FileRow*> rows;
    for (const auto& r : received) rows.push_back(&r);
    for (const auto& r : sent) rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FileRow* a, const FileRow* b) { return a->created > b->created; });
    table_->clear();
    for (const FileRow* r : rows) {
        QString name = qzkit::from_gbk(r->name);
        if (r->type == 1) name += QString::fromUtf8("（文件夹）");
        new QTreeWidgetItem(
            table_, {r->received ? QString::fromUtf8("收到") : QString::fromUtf8("发出"), name,
                     filemanager::size_text(r->size), filemanager::state_text(*r),
                     filemanager::time_text(r->created),
                     r->received ? qzkit::from_gbk(r->party) : QString::fromUtf8("—")});
    }
}

int32_t run(intptr_t, intptr_t) {
    const bool was_open = window;
    qzkit::show_single(window);
    if (was_open) window->refresh(now_seconds());
    return 0;
}

void close_window() {
    delete window.data();
}

}  // namespace filereport
