/*
 * Opens one history window per server, division and user, and raises it when the same party is
 * asked for again. run() loads messages only when the key has no live window, so an open window
 * keeps the lines it was made with. A window deletes itself on close, which turns its QPointer
 * null and makes the next call load afresh.
 */
#include "history_window.h"

#include <QDateTime>
#include <QPointer>
#include <map>

#include "chat_history.h"
#include "directory.h"
#include "kit.h"

namespace history {

namespace {

std::map<std::string, QPointer<qzkit::ChatHistoryWindow>> windows;

QString partner_name(const qz_history_record& r) {
    qzkit::Directory directory;
    const std::string division = qzkit::field_bytes(r.division, sizeof r.division);
    for (const auto& p : directory.people(r.server_id, division))
        if (p.user_id == r.user_id) return qzkit::from_gbk(p.user_name);
    return QString::fromUtf8("对方");
}

}  // namespace

int32_t run(intptr_t record, intptr_t) {
    if (!record) return -1;
    const auto& r = *reinterpret_cast<const qz_history_record*>(record);
    const std::string key = std::to_string(r.server_id) + "/" +
                            qzkit::field_bytes(r.division, sizeof r.division) + "/" +
                            std::to_string(r.user_id);
    auto& w = windows[key];
    if (!w) {
        auto messages = load(r);
        // A failed load leaves a null entry in the map, which the next call treats as no window
        // and tries again.
        if (!messages) return -1;
        const QString own = qzkit::from_gbk(qzkit::config("user_name")), partner = partner_name(r);
        std::vector<qzkit::ChatLine> lines;
        for (auto& m : *messages) {
            const QDateTime at = QDateTime::fromSecsSinceEpoch(m.time);
            // The line takes over only the ChatContent base of m; the fields before it carry the
            // time and the sender.
            lines.push_back({at.toString(QStringLiteral("yyyy-MM-dd")),
                             at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), m.sent,
                             m.sent ? own : partner, std::move(m)});
        }
        w = new qzkit::ChatHistoryWindow(std::move(lines),
                                         QString::fromUtf8("与%1的会话记录").arg(partner));
        w->setObjectName(QStringLiteral("history"));
        w->setAttribute(Qt::WA_DeleteOnClose);
    }
    w->show();
    w->raise();
    w->activateWindow();
    return 0;
}

void close_windows() {
    // data() is null for a window already closed, and deleting null does nothing.
    for (auto& [key, w] : windows) delete w.data();
    windows.clear();
}

}  // namespace history
