/*
 * Keeps one history window with a group choice on top and shows the messages of the chosen group.
 * open reloads the groups, restores or sets the choice and calls show_group, which also runs when
 * the user picks another group. Closing deletes the window and with it the choice, so both
 * pointers become null and the next open builds them again.
 */
#include "group_history.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include "chat_history.h"
#include "group_messages.h"
#include "kit.h"
#include "qzmodule.h"

namespace group_history {

namespace {

QPointer<qzkit::ChatHistoryWindow> window;
QPointer<QComboBox> choice;

int32_t shown_group() {
    return choice && choice->currentIndex() >= 0 ? choice->currentData().toInt() : 0;
}

void show_group() {
    if (!window || !choice) return;
    const int32_t id = shown_group();
    if (id == 0) {  // the user is in no group
        window->set_lines({});
        window->setWindowTitle(QString::fromUtf8("群组会话记录"));
        return;
    }
    auto lines = load_lines(id);
    // A failed load empties the window, so the previous group's messages do not stay under the new
    // title.
    if (!lines) qzkit::say(window, QString::fromUtf8("无法读取群组的会话记录，请稍后再试。"));
    window->set_lines(lines ? std::move(*lines) : std::vector<qzkit::ChatLine>{});
    window->setWindowTitle(QString::fromUtf8("群组“%1”的会话记录").arg(choice->currentText()));
}

void make_window() {
    window = new qzkit::ChatHistoryWindow({}, QString::fromUtf8("群组会话记录"));
    window->setObjectName(QStringLiteral("group_history"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* row = new QWidget(window);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QString::fromUtf8("群组："), row);
    choice = new QComboBox(row);
    choice->setObjectName(QStringLiteral("group"));
    choice->setAccessibleName(label->text());
    choice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addWidget(label);
    layout->addWidget(choice);
    layout->addStretch();
    window->add_top_row(row);
    QObject::connect(choice, &QComboBox::currentIndexChanged, window, [] { show_group(); });
}

int32_t open(int32_t group_id) {
    auto groups = load_groups();
    if (!groups) {
        qzkit::say(window, QString::fromUtf8("无法读取您的群组，请稍后再试。"));
        return -1;
    }
    if (!window) make_window();
    // Read before the clear below, which drops the current selection.
    const int32_t wanted = group_id != 0 ? group_id : shown_group();
    {
        // Clearing and refilling would emit index changes that load messages; with them blocked,
        // the show_group below loads once.
        const QSignalBlocker quiet(choice);
        choice->clear();
        for (const auto& g : *groups) choice->addItem(g.name, g.id);
        const int at = choice->findData(wanted);
        // With groups 5 and 9, a wanted 9 selects index 1, an unknown 7 falls back to index 0, and
        // an empty list gives -1.
        choice->setCurrentIndex(at >= 0 ? at : choice->count() > 0 ? 0 : -1);
    }
    show_group();
    window->show();
    window->raise();
    window->activateWindow();
    return 0;
}

}  // namespace

int32_t run(intptr_t a, intptr_t b) {
    const auto group_id = static_cast<int32_t>(b);
    if (a == QZ_GROUP_HISTORY_OPEN) return open(group_id);
    if (a != QZ_GROUP_HISTORY_CLOSE) return -1;
    // A close for group 9 while group 5 is shown leaves the window open and still returns 0.
    if (window && (group_id == 0 || shown_group() == group_id)) close_window();
    return 0;
}

void close_window() {
    delete window.data();
}

}  // namespace group_history
