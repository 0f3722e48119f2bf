/*
 * Lists what arrives for a friend as plain rows of sender and time: a message posted to the
 * window's target is filtered by number and payload type, counted, and turned into one row.
 */
#include "ui/chat/chat_seam.h"

#include <QListWidget>
#include <QVBoxLayout>

#include "platform/text.h"
#include "shell/notice/notice_text.h"
#include "ui/ui_text.h"

namespace ui {
PendingChatWindow::PendingChatWindow(const shell::Friend& f) {
    setObjectName(QStringLiteral("chat_window"));
    auto* layout = new QVBoxLayout(this);
    lines_ = new QListWidget(this);
    layout->addWidget(lines_);
    resize(360, 300);
    rename(f);
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t) -> intptr_t {
            if (msg != platform::msg_chat_message) return 0;
            // A null payload or one of another type casts to null here, so it returns 0 without
            // touching the count or the list.
            auto* m = dynamic_cast<platform::PayloadOf<IncomingChat>*>(p.get());
            if (!m) return 0;
            ++received_;
            // The content is read by the chat window proper; this one notes who wrote, when.
            lines_->addItem(shown(m->value.sender_name) + QStringLiteral("  ") +
                            shown(shell::time_text(m->value.time)));
            return 0;
        },
        this);
}

void PendingChatWindow::rename(const shell::Friend& f) {
    setWindowTitle(shown(f.shown_name()));
}

}  // namespace ui
