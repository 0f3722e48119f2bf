// The conversation as rich text, without a window: where pictures land, their shown sizes,
// the header colours, task lines replaced in place and links taken away.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

#include "platform/text.h"
#include "shell/chat/chat_rules.h"
#include "ui/chat/chat_view.h"

using platform::gbk;

namespace {

// Follows a message from the input document to the conversation. typed_message splits the input
// into text and pictures with positions, encode_text_content packs them, decode_chat_content
// unpacks them, and ConversationDocument writes the result into a plain QTextDocument. The helpers
// read pictures and formats back from there. Positions count characters, not bytes: a line break
// and an earlier picture take one each. Task lines and links are later found again by handle or by
// target.
QImage filled(int w, int h, QColor c) {
    QImage i(w, h, QImage::Format_ARGB32);
    i.fill(c);
    return i;
}

// The image formats of doc in order, with their positions.
std::vector<std::pair<int, QTextImageFormat>> images(const QTextDocument& doc) {
    // Qt joins neighbouring characters of equal format into one fragment, so two adjacent pictures
    // are listed apart only when their formats differ, as the 200x50 and the 60x40 one do.
    std::vector<std::pair<int, QTextImageFormat>> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                out.emplace_back(it.fragment().position(),
                                 it.fragment().charFormat().toImageFormat());
    return out;
}

QTextCharFormat format_at(QTextDocument& doc, int position) {
    QTextCursor c(&doc);
    // A cursor's charFormat is that of the character before it, so the cursor goes one past the
    // character asked for.
    c.setPosition(position + 1);
    return c.charFormat();
}

}  // namespace

TEST(ChatView, APictureTypedAfterTwoCharactersTravelsAndLandsAtPositionTwo) {
    QTextDocument input;
    QTextCursor c(&input);
    c.insertText(QStringLiteral("你a"));
    // The document finds the pixels under the name the image format carries, so both must say p:1.
    input.addResource(QTextDocument::ImageResource, QUrl("p:1"), filled(200, 50, Qt::red));
    QTextImageFormat f;
    f.setName("p:1");
    c.insertImage(f);
    c.insertText(QStringLiteral("b"));

    ui::TypedMessage typed = ui::typed_message(input);
    EXPECT_EQ(typed.text, gbk("你ab"));
    ASSERT_EQ(typed.pictures.size(), 1u);
    // In GBK 你 takes two bytes, so a count of bytes would give 3 here.
    EXPECT_EQ(typed.pictures[0].position, 2);
    EXPECT_EQ(typed.pictures[0].width, 200);
    // B, G, R, A: red is 00 00 ff ff.
    EXPECT_EQ(typed.pictures[0].pixels.substr(0, 4), std::string("\x00\x00\xff\xff", 4));

    // Position 3 counts the first picture as a character: the picture at 2 gives 你a, picture, b,
    // and the one at 3 then lands between that picture and the b.
    shell::ChatPicture small = ui::travelling_picture(filled(60, 40, Qt::blue), 3);
    const std::string content =
        shell::encode_text_content(15, 0, typed.text, {typed.pictures[0], small});
    QTextDocument view;
    ui::ConversationDocument conversation(&view);
    // Text already in the view makes the body start above 0, so positions must be taken relative
    // to the message.
    conversation.append("earlier\r\n", ui::chat_format(225, 0));
    // The header's "\r\n" becomes a single position in the document, hence the length of "x \n",
    // which is 3.
    const int body = conversation.length() + static_cast<int>(QStringLiteral("x \n").size());
    conversation.add_text_message("x \r\n", shell::colour_friend,
                                  shell::decode_chat_content(content), content);
    auto shown = images(view);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, body + 2);  // after 你 and a
    // Only the width is cut, from 200 to 92, and the height stays 50: the shown size does not keep
    // the aspect. The 60x40 picture is left as it is.
    EXPECT_EQ(shown[0].second.width(), 92);
    EXPECT_EQ(shown[0].second.height(), 50);
    EXPECT_EQ(shown[1].first, body + 3);
    EXPECT_EQ(shown[1].second.width(), 60);
    EXPECT_EQ(shown[1].second.height(), 40);
    QString text = view.toPlainText();
    // U+FFFC is the character Qt puts in plain text where an image stands.
    EXPECT_EQ(text.mid(body, 5), QStringLiteral("你a\uFFFC\uFFFCb"));
    // The full-size pictures are kept.
    ASSERT_EQ(conversation.full_pictures().size(), 2u);
    EXPECT_EQ(conversation.full_pictures()[0].size(), QSize(200, 50));
    // The entry covers the message; a range inside it finds the content.
    ASSERT_TRUE(conversation.entry_content(body, body + 1));
    EXPECT_EQ(*conversation.entry_content(body, body + 1), content);
    // The range 0 to 1 lies in "earlier", which was appended as bare text with no content behind
    // it.
    EXPECT_FALSE(conversation.entry_content(0, 1));
}

TEST(ChatView, LineBreaksCountInPicturePositionsBothWays) {
    QTextDocument input;
    QTextCursor c(&input);
    c.insertText(QStringLiteral("a\nb"));
    input.addResource(QTextDocument::ImageResource, QUrl("p:1"), filled(10, 10, Qt::red));
    QTextImageFormat f;
    f.setName("p:1");
    c.insertImage(f);
    ui::TypedMessage typed = ui::typed_message(input);
    EXPECT_EQ(typed.text, "a\r\nb");
    ASSERT_EQ(typed.pictures.size(), 1u);
    // The break is two bytes in the text but one position, as it is in the document; counted in
    // bytes, the picture would be at 4.
    EXPECT_EQ(typed.pictures[0].position, 3);  // a, the break, b

    const std::string content = shell::encode_text_content(15, 0, typed.text, typed.pictures);
    QTextDocument view;
    ui::ConversationDocument conversation(&view);
    conversation.add_text_message("x \r\n", shell::colour_friend,
                                  shell::decode_chat_content(content), content);
    // The header "x \r\n" fills positions 0 to 2, so the body starts at 3.
    EXPECT_EQ(view.toPlainText().mid(3, 4), QStringLiteral("a\nb\uFFFC"));
}

TEST(ChatView, HeadersBodiesAndHostilePositions) {
    QTextDocument view;
    ui::ConversationDocument conversation(&view);
    shell::ChatContent c =
        shell::decode_chat_content(shell::encode_text_content(20, 0x0000FF, "hi", {}));
    conversation.add_text_message("Me \r\n", shell::colour_self, c, "");
    QTextCharFormat header = format_at(view, 0);
    EXPECT_EQ(ui::colorref_of(header.foreground().color()), 0x228B22);
    EXPECT_DOUBLE_EQ(header.fontPointSize(), 225 / 20.0);
    // "Me " and its break take four positions, so 4 is the first character of the body.
    QTextCharFormat body = format_at(view, 4);
    EXPECT_EQ(ui::colorref_of(body.foreground().color()), 0x0000FF);
    // The font height is the square of the message's size in twentieths of a point: 20 * 20 = 400,
    // which is 20 points.
    EXPECT_DOUBLE_EQ(body.fontPointSize(), 400 / 20.0);
    EXPECT_TRUE(body.fontFamilies().toStringList().contains(QStringLiteral("宋体")));

    // A peer's size beyond the list and a picture placed far past the text.
    c.size = 500;
    // The picture is otherwise well formed, 1x1 with its four bytes, so only the position is out
    // of range.
    c.pictures.push_back({9999, 1, 1, std::string(4, '\x7f')});
    const int before = conversation.length();
    conversation.add_text_message("F \r\n", shell::colour_friend, c, "");
    EXPECT_EQ(ui::colorref_of(format_at(view, before).foreground().color()), 0xE22B8A);
    EXPECT_DOUBLE_EQ(format_at(view, before + 4).fontPointSize(), 35 * 35 / 20.0);
    auto shown = images(view);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, before + 3 + 2);  // clamped to the end of the body
}

TEST(ChatView, TaskLinesAreReplacedInPlaceAndLinksTakenAway) {
    QTextDocument view;
    ui::ConversationDocument conversation(&view);
    // The returned handle has to keep finding its line while text is added and replaced around it.
    const int64_t first = conversation.add_task_line(
        shell::task_line(shell::TaskDirection::upload, gbk("报表.doc"), shell::untouched_status()));
    conversation.append_link(gbk("名字.txt"), ui::chat_format(324, 0), "qzoffer:1");
    conversation.append("\r\n", ui::chat_format(225, 0));
    const int64_t second = conversation.add_task_line(
        shell::task_line(shell::TaskDirection::download, "b", shell::untouched_status()));

    // Longer and shorter texts than before; the lines around stay as they were.
    conversation.replace_task_line(first, shell::task_line(shell::TaskDirection::upload,
                                                           gbk("报表.doc"), std::string(25, 's')));
    conversation.replace_task_line(
        second, shell::task_line(shell::TaskDirection::download, "b", gbk("完成")));
    conversation.replace_task_line(
        first, shell::task_line(shell::TaskDirection::upload, gbk("报表.doc"), gbk("上传中")));
    EXPECT_TRUE(conversation.task_line_text(first).startsWith(QStringLiteral("上传:报表.doc")));
    EXPECT_TRUE(conversation.task_line_text(first).contains(QStringLiteral("上传中")));
    EXPECT_TRUE(conversation.task_line_text(second).contains(QStringLiteral("完成")));
    const QString text = view.toPlainText();
    EXPECT_EQ(text.count(QStringLiteral("上传:")), 1);
    EXPECT_EQ(text.count(QStringLiteral("名字.txt")), 1);
    // The 25 letters of the middle replacement must be gone entirely: a shorter text may leave no
    // tail of a longer one.
    EXPECT_FALSE(text.contains(QStringLiteral("sss")));
    EXPECT_EQ(ui::colorref_of(format_at(view, 0).foreground().color()), 0x666666);

    // The range runs from the first character of the link to one past its last, so b - a is the
    // length of its text.
    auto [a, b] = conversation.link_range("qzoffer:1");
    EXPECT_EQ(text.mid(a, b - a), QStringLiteral("名字.txt"));
    conversation.remove_link(a, b);
    auto gone = conversation.link_range("qzoffer:1");
    // A target that is no longer in the document gives an empty range.
    EXPECT_EQ(gone.first, gone.second);
    // The character at a still has the link's 16.2 points, not the 11.25 of the text after it:
    // only the link goes, the words and their size stay.
    EXPECT_DOUBLE_EQ(format_at(view, a).fontPointSize(), 324 / 20.0);
}

TEST(ChatView, PicturesAreScaledDownToTheContentLimitKeepingTheirAspect) {
    struct Case {
        const char* what;
        std::vector<QSize> sides;
        size_t limit;
    };
    // A 1920x1080 picture has 8,294,400 bytes of pixels, so one fits in 16 MiB and three do not.
    // The 6000x300 one has only 7,200,000 and is scaled for its side alone.
    const Case cases[] = {
        {"a screenshot fits as it is", {{1920, 1080}}, size_t{16} << 20},
        {"three screenshots do not", {{1920, 1080}, {1920, 1080}, {1920, 1080}}, size_t{16} << 20},
        {"a side no receiver shows", {{6000, 300}}, size_t{16} << 20},
        {"a small limit", {{800, 600}, {300, 300}}, 100000},
    };
    for (const auto& c : cases) {
        ui::TypedMessage m;
        m.text = "ab";
        for (size_t i = 0; i < c.sides.size(); ++i)
            m.pictures.push_back(ui::travelling_picture(
                filled(c.sides[i].width(), c.sides[i].height(), Qt::red), static_cast<int>(i)));
        // The pictures are changed in place, so the checks below read the scaled sizes from m and
        // the original ones from c.sides.
        ASSERT_TRUE(ui::fit_pictures(m, c.limit)) << c.what;
        EXPECT_LE(shell::text_content_size(m.text, m.pictures), c.limit) << c.what;
        size_t before = 0;
        // Each picture costs 24 bytes besides its four per pixel.
        for (const auto& s : c.sides) before += 24 + size_t(s.width()) * s.height() * 4;
        for (size_t i = 0; i < c.sides.size(); ++i) {
            const auto& p = m.pictures[i];
            EXPECT_LE(std::max(p.width, p.height), shell::picture_side_limit) << c.what;
            EXPECT_EQ(p.pixels.size(), size_t(p.width) * p.height * 4) << c.what;
            // The new aspect divided by the old one may be off by one percent, because scaled
            // sides are whole pixels.
            EXPECT_NEAR(
                double(p.width) / p.height / (double(c.sides[i].width()) / c.sides[i].height()),
                1.0, 0.01)
                << c.what;
            EXPECT_EQ(p.position, static_cast<int>(i)) << c.what;
        }
        // Holds for the first case alone: 20 + 24 + 8,294,400 is within the limit and 1920 within
        // 4096. Such a picture must keep its width, so scaling without need would fail here.
        const bool untouched = 20 + before <= c.limit && c.sides[0].width() <= 4096;
        if (untouched) {
            EXPECT_EQ(m.pictures[0].width, c.sides[0].width()) << c.what;
        }
    }
}
