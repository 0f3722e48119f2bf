#include "file_manager.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "kit.h"

namespace filemanager {

namespace {

QPointer<FileManagerWindow> window;

// The five headings match columns 0 to 4 that fill writes; a new column must be added in both
// places.
QTreeWidget* file_tree(QWidget* parent, const char* name, const char* utf8_party) {
    auto* t = new QTreeWidget(parent);
    t->setObjectName(QString::fromUtf8(name));
    t->setRootIsDecorated(false);
    t->setHeaderLabels({QString::fromUtf8("文件名"), QString::fromUtf8("大小"),
                        QString::fromUtf8("时间"), QString::fromUtf8(utf8_party),
                        QString::fromUtf8("状态")});
    t->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->setMinimumSize(600, 260);
    return t;
}

QPushButton* button(QWidget* parent, const char* utf8, const char* name) {
    auto* b = new QPushButton(QString::fromUtf8(utf8), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

}  // namespace

FileManagerWindow::FileManagerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("file_manager"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    received_ = file_tree(tabs_, "received", "发送人");
    sent_ = file_tree(tabs_, "sent", "接收人");
    tabs_->addTab(received_, QString::fromUtf8("收到的文件"));
    tabs_->addTab(sent_, QString::fromUtf8("发出的文件"));
    layout->addWidget(tabs_);

    auto* folder_row = new QHBoxLayout;
    auto* folder_label = new QLabel(QString::fromUtf8("保存到："), this);
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Without a known download folder the home folder is offered.
    folder_ = new QLineEdit(downloads.isEmpty() ? QDir::homePath() : downloads, this);
    folder_->setObjectName(QStringLiteral("folder"));
    folder_->setAccessibleName(folder_label->text());
    auto* browse = button(this, "浏览...", "browse");
    folder_row->addWidget(folder_label);
    folder_row->addWidget(folder_, 1);
    folder_row->addWidget(browse);
    layout->addLayout(folder_row);

    auto* actions = new QHBoxLayout;
    auto* fetch = button(this, "下载", "download");
    auto* remove = button(this, "删除", "delete");
    auto* open = button(this, "打开文件夹", "open_folder");
    auto* again = button(this, "刷新", "refresh");
    auto* close = button(this, "关闭", "close");
    for (auto* b : {fetch, remove, open, again}) actions->addWidget(b);
    actions->addStretch();
    actions->addWidget(close);
    layout->addLayout(actions);

    connect(fetch, &QPushButton::clicked, this, [this] { fetch_current(); });
    connect(remove, &QPushButton::clicked, this, [this] { delete_current(); });
    connect(open, &QPushButton::clicked, this, [this] { open_folder(); });
    connect(again, &QPushButton::clicked, this, [this] { refresh(); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(browse, &QPushButton::clicked, this, [this] {
        QString d = QFileDialog::getExistingDirectory(this, QString::fromUtf8("选择保存文件夹"),
                                                      folder_->text());
        // Cancelling the picker returns an empty string, and the folder then stays as it was.
        if (!d.isEmpty()) folder_->setText(d);
    });
    // Only the received tree fetches on a double click; sent files need the button.
    connect(received_, &QTreeWidget::itemDoubleClicked, this, [this] { fetch_current(); });
    setWindowTitle(QString::fromUtf8("文件管理"));
    refresh();
    resize(sizeHint().expandedTo(QSize(680, 400)));
}

void FileManagerWindow::fill(QTreeWidget* tree, const std::vector<FileRow>& rows) {
    tree->clear();
    for (const auto& r : rows) {
        auto* item = new QTreeWidgetItem(tree);
        QString name = qzkit::from_gbk(r.name);
        if (r.type == 1) name += QString::fromUtf8("（文件夹）");
        item->setText(0, name);
        item->setText(1, size_text(r.size));
        item->setText(2, time_text(r.created));
        item->setText(3, party_text(r));
        item->setText(4, state_text(r));
        // Each recipient of a sent file on a line of its own below it.
        if (r.recipients.size() > 1)
            for (const auto& to : r.recipients) {
                auto* line = new QTreeWidgetItem(item);
                FileRow one;
                one.recipients = {to};
                line->setText(3, party_text(one));
                line->setText(4, state_text(one));
            }
    }
}

void FileManagerWindow::refresh() {
    received_rows_ = received_files();
    sent_rows_ = sent_files();
    fill(received_, received_rows_);
    fill(sent_, sent_rows_);
}

const FileRow* FileManagerWindow::current() const {
    const bool received = tabs_->currentWidget() == received_;
    QTreeWidget* tree = received ? received_ : sent_;
    const auto& rows = received ? received_rows_ : sent_rows_;
    // With nothing selected the index is -1, which gives null.
    const int i = tree->indexOfTopLevelItem(tree->currentItem());
    return i >= 0 && static_cast<size_t>(i) < rows.size() ? &rows[static_cast<size_t>(i)] : nullptr;
}

void FileManagerWindow::fetch_current() {
    const FileRow* row = current();
    if (!row) return qzkit::say(this, QString::fromUtf8("请先选择一个文件。"));
    QString why;
    QString path = fetch(*row, folder_->text(), &why);
    if (path.isEmpty()) return qzkit::say(this, why);
    qzkit::say(this, QString::fromUtf8("文件已保存为 %1").arg(path));
    // A fetched offer may now have state 2, and reloading lets the list show it as downloaded.
    refresh();
}

void FileManagerWindow::delete_current() {
    const FileRow* row = current();
    if (!row) return qzkit::say(this, QString::fromUtf8("请先选择一个文件。"));
    // delete_sent ignores received rows without a word, so the user is told here instead.
    if (row->received)
        return qzkit::say(this, QString::fromUtf8("只能删除自己上传到服务器的文件。"));
    QMessageBox ask(
        QMessageBox::Question, QString::fromUtf8("提示"),
        QString::fromUtf8("确定要从服务器上删除“%1”吗？").arg(qzkit::from_gbk(row->name)),
        QMessageBox::Yes | QMessageBox::No, this);
    ask.button(QMessageBox::Yes)->setText(QString::fromUtf8("删除"));
    ask.button(QMessageBox::No)->setText(QString::fromUtf8("取消"));
    // Anything but the Yes button, closing the box included, leaves the file alone.
    if (ask.exec() != QMessageBox::Yes) return;
    delete_sent(*row);
    refresh();
}

void FileManagerWindow::open_folder() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder_->text()));
}

int32_t run(intptr_t request, intptr_t) {
    // Modes 2 and 3 return 0 even when no window is visible; they never open one. Only a call
    // without a request shows the window.
    if (request) {
        const auto& r = *reinterpret_cast<const qz_file_manager_request*>(request);
        if (r.mode != 2 && r.mode != 3) return -1;
        if (window && window->isVisible()) window->refresh();
        return 0;
    }
    qzkit::show_single(window);
    return 0;
}

void close_window() {
    // Deleting a null pointer does nothing, so this may be called with no window open, and the
    // QPointer is null afterwards.
    delete window.data();
}

}  // namespace filemanager
