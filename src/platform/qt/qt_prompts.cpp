#include "platform/qt/qt_prompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "platform/qt/progress_window.h"
#include "platform/qt/ui_thread.h"
#include "platform/text.h"

namespace platform::qt {
namespace {

QString q(std::string_view gbk_text) {
    return QString::fromStdString(utf8_lossy(gbk_text));
}

// The counterpart of answer_of(): the two must cover the same pairs, or a pressed button would
// come back as the fallback.
QMessageBox::StandardButton button_of(Answer a) {
    switch (a) {
        case Answer::ok:
            return QMessageBox::Ok;
        case Answer::cancel:
            return QMessageBox::Cancel;
        case Answer::yes:
            return QMessageBox::Yes;
        case Answer::no:
            return QMessageBox::No;
        case Answer::retry:
            return QMessageBox::Retry;
    }
    return QMessageBox::Ok;
}

Answer answer_of(int button, Answer fallback) {
    switch (button) {
        case QMessageBox::Ok:
            return Answer::ok;
        case QMessageBox::Cancel:
            return Answer::cancel;
        case QMessageBox::Yes:
            return Answer::yes;
        case QMessageBox::No:
            return Answer::no;
        case QMessageBox::Retry:
            return Answer::retry;
        default:
            return fallback;
    }
}

QMessageBox::StandardButtons buttons_of(Buttons b) {
    switch (b) {
        case Buttons::ok:
            return QMessageBox::Ok;
        case Buttons::ok_cancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case Buttons::yes_no:
            return QMessageBox::Yes | QMessageBox::No;
        case Buttons::yes_no_cancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case Buttons::retry_cancel:
            return QMessageBox::Retry | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

// What closing the box (Escape, the title bar) answers.
Answer escape_answer(Buttons b) {
    // The result must be a button that buttons_of() puts in the box, as it becomes the escape
    // button. A yes_no box has no Cancel, so closing it means no.
    switch (b) {
        case Buttons::ok:
            return Answer::ok;
        case Buttons::yes_no:
            return Answer::no;
        default:
            return Answer::cancel;
    }
}

QMessageBox::Icon icon_of(Icon i) {
    switch (i) {
        case Icon::none:
            return QMessageBox::NoIcon;
        case Icon::information:
            return QMessageBox::Information;
        case Icon::warning:
            return QMessageBox::Warning;
        case Icon::question:
            return QMessageBox::Question;
        case Icon::error:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QPointer<QWidget>& main_window() {
    static QPointer<QWidget> w;
    return w;
}

// Qt's choosers return an empty string when the person cancels, which becomes nullopt here.
// Otherwise the path is handed on as UTF-8.
std::optional<std::string> native(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

void set_main_window(QWidget* w) {
    main_window() = w;
}

QtPrompts::QtPrompts() = default;
// Defined here, where ProgressWindow is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it. The windows are widgets, so this belongs on the UI
// thread.
QtPrompts::~QtPrompts() = default;

Answer QtPrompts::message_box(const MessageBox& box) {
    return call_on_ui<Answer>(
        [box] {
            QWidget* owner = box.over_main_window ? main_window().data() : nullptr;
            QMessageBox m(icon_of(box.icon), q(box.caption), q(box.text), buttons_of(box.buttons),
                          owner);
            m.setObjectName("message_box");
            // Error texts and reasons come from servers and peers: never taken as markup.
            m.setTextFormat(Qt::PlainText);
            m.setDefaultButton(button_of(box.default_answer));
            m.setEscapeButton(button_of(escape_answer(box.buttons)));
            return answer_of(m.exec(), box.default_answer);
        },
        box.default_answer);
}

void QtPrompts::set_busy(bool busy) {
    auto apply = [busy] {
        if (busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    };
    // Work on a worker thread leaves the rest of the client usable: no busy cursor for it.
    if (on_ui_thread()) apply();
}

std::optional<std::string> QtPrompts::browse_folder(std::string_view title,
                                                    std::string_view start_folder) {
    // The title is GBK and goes through q(), but the start folder is a native path and must not be
    // converted from GBK. Both captures are built before the hand-over, so the caller's views need
    // not outlive it.
    return call_on_ui<std::optional<std::string>>(
        [t = q(title), start = QString::fromStdString(std::string(start_folder))] {
            return native(QFileDialog::getExistingDirectory(nullptr, t, start));
        },
        std::nullopt);
}

std::optional<std::string> QtPrompts::open_file_or_folder(std::string_view title,
                                                          std::string_view start_folder) {
    return call_on_ui<std::optional<std::string>>(
        [t = q(title), start = QString::fromStdString(std::string(start_folder))] {
            QFileDialog d(nullptr, t, start);
            d.setObjectName(QStringLiteral("file_or_folder"));
            d.setOption(QFileDialog::DontUseNativeDialog);
            d.setFileMode(QFileDialog::ExistingFile);
            // The chooser takes a folder while one is the current entry, a file otherwise.
            QObject::connect(&d, &QFileDialog::currentChanged, &d, [&d](const QString& path) {
                d.setFileMode(QFileInfo(path).isDir() ? QFileDialog::Directory
                                                      : QFileDialog::ExistingFile);
            });
            if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty())
                return std::optional<std::string>();
            return native(d.selectedFiles().first());
        },
        std::nullopt);
}

std::optional<std::string> QtPrompts::open_file(std::string_view title,
                                                std::string_view start_folder) {
    return call_on_ui<std::optional<std::string>>(
        [t = q(title), start = QString::fromStdString(std::string(start_folder))] {
            return native(QFileDialog::getOpenFileName(nullptr, t, start));
        },
        std::nullopt);
}

// Creates the widget on first use and keeps it after closing, so later openings reuse the same
// one. The object name tells the two windows apart.
qt::ProgressWindow& QtPrompts::window(platform::ProgressWindow which) {
    auto& w = windows_[static_cast<int>(which)];
    if (!w) {
        w = std::make_unique<qt::ProgressWindow>();
        w->setObjectName(which == platform::ProgressWindow::startup ? "startup_progress"
                                                                    : "standard_progress");
    }
    return *w;
}

int QtPrompts::progress(platform::ProgressWindow which, int kind, int amount,
                        std::string_view text) {
    // The substitute result 0 reads like a cancelled or missing window, so a caller that heeds the
    // mark stops when the UI thread cannot serve it.
    return call_on_ui<int>(
        [this, which, kind, amount, t = std::string(text)] {
            // An advance before the first opening answers 0 without creating a window, the same
            // answer drive() gives for one that is closed.
            if (kind == 1 && !windows_[static_cast<int>(which)]) return 0;
            return window(which).drive(kind, amount, t);
        },
        0);
}

}  // namespace platform::qt
