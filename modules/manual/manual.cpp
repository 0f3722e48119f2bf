/*
 * Shows the built-in manual page in a single window and, on request, in the desktop's browser.
 * run() makes the window at the first call and raises it later; both views take their HTML from
 * page().
 */
#include "manual.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "kit.h"
#include "manual_page.h"

namespace manual {

namespace {
// Closing the window only hides it, so run() can show it again; the pointer becomes null once the
// window is deleted.
QPointer<ManualWindow> window;
}

QString page() {
    return QString::fromUtf8(manual_html);
}

std::unique_ptr<QTemporaryFile> write_copy(const QString& folder) {
    auto out = std::make_unique<QTemporaryFile>(
        QDir(folder).filePath(QStringLiteral("qzmanual-XXXXXX.html")));
    if (!out->open()) return nullptr;
    const QByteArray bytes = page().toUtf8();
    // Flushing here makes a late write error count as a failure too.
    if (out->write(bytes) != bytes.size() || !out->flush()) return nullptr;
    // Closing leaves the file on disk under its name; it is removed when the object is destroyed.
    out->close();
    return out;
}

ManualWindow::ManualWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("manual"));
    auto* layout = new QVBoxLayout(this);
    auto* view = new QTextBrowser(this);
    view->setObjectName(QStringLiteral("page"));
    view->setAccessibleName(QString::fromUtf8("使用说明"));
    view->setHtml(page());
    layout->addWidget(view);
    auto* row = new QHBoxLayout;
    auto* browser = new QPushButton(QString::fromUtf8("在浏览器中打开"), this);
    browser->setObjectName(QStringLiteral("browser"));
    auto* close = new QPushButton(QString::fromUtf8("关闭"), this);
    close->setObjectName(QStringLiteral("close"));
    row->addWidget(browser);
    row->addStretch();
    row->addWidget(close);
    layout->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(browser, &QPushButton::clicked, this, [this] {
        // Kept in the member so that the file outlives this click while the browser loads it. A
        // further click replaces it, which removes the earlier copy.
        copy_ = write_copy(QDir::tempPath());
        if (!copy_ || !QDesktopServices::openUrl(QUrl::fromLocalFile(copy_->fileName())))
            qzkit::say(this, QString::fromUtf8("无法用浏览器打开使用说明。"));
    });
    setWindowTitle(QString::fromUtf8("使用说明"));
    resize(640, 560);
}

int32_t run(intptr_t, intptr_t) {
    qzkit::show_single(window);
    return 0;
}

void close_window() {
    // Deleting a null pointer does nothing, so this also holds when no window was made.
    delete window.data();
}

}  // namespace manual
