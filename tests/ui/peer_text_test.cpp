// Texts that peers send (names, remarks, group messages, server reasons) are shown as they
// are: markup in them is text, never formatting, pictures or links.
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "platform/messages.h"
#include "platform/qt/qt_prompts.h"
#include "shell/notice/notice_text.h"
#include "ui/notice/notice_window.h"
#include "ui_env.h"

using namespace uitest;
using platform::gbk;

namespace {

const std::string markup = "<img src=\"/etc/passwd\" width=4000 height=4000><b>x</b>";

// As Qt takes a label's text: rich text when its format says so or, for the automatic
// format, when the text looks like markup.
bool taken_as_markup(Qt::TextFormat format, const QString& text) {
    return format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
}

class PeerText : public UiEnv {};

TEST_F(PeerText, NoticeWindowShowsMarkupAsText) {
    ui::NoticeWindow notice;
    notice.messages().post(platform::msg_notice_text, platform::make_payload(markup),
                           shell::notice_group_message);
    QCoreApplication::processEvents();

    QLabel* labels[] = {notice.text_label()};
    for (QLabel* l : labels) {
        ASSERT_TRUE(l);
        EXPECT_TRUE(l->text().contains(QString::fromStdString(markup))) << l->text().toStdString();
        EXPECT_FALSE(taken_as_markup(l->textFormat(), l->text())) << l->text().toStdString();
    }
}

TEST_F(PeerText, MessageBoxShowsAServerReasonAsText) {
    platform::qt::QtPrompts qt_prompts;
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        format = box->textFormat();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    qt_prompts.message_box(
        {markup, gbk("错误"), platform::Icon::error, platform::Buttons::ok, platform::Answer::ok});
    EXPECT_EQ(text, QString::fromStdString(markup));
    EXPECT_FALSE(taken_as_markup(format, text));
}

}  // namespace
