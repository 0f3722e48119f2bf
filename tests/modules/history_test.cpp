// The conversation history: chat contents read without trusting their writer, the own
// server's answer that holds only the session user's own conversations, and the window.
#include <QListWidget>
#include <QTextBrowser>

#include "conversation.h"
#include "history_window.h"
#include "module_env.h"
#include "wsclient/connection.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"

using namespace modtest;
using platform::gbk;

namespace {

// Builds chat contents byte by byte to check how the history module reads them, then runs the
// module against two demo servers. The builders write big-endian fields through one helper, so the
// content tests can feed whole, cut and altered bytes to read_content. The hosted test first sends
// messages over logged-in connections, then asks the own server for the conversation, and last
// checks the window over the same messages. The session user's configuration has to survive the
// logins made for others, because the service and the window are asked as that user.
void be(std::string& s, uint32_t v, int n) {
    // Highest byte first: be(s, 258, 2) shifts by 8 and then by 0 and appends 01 02. Bits above
    // the n bytes are dropped without notice.
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Format 2 kind 1 (or 3 with pictures): size number, COLORREF, the text.
std::string styled(const char* utf8, uint32_t size, uint32_t colour, std::string pictures = {}) {
    // Lengths count GBK bytes: "预算" is 4 bytes here, though 6 in UTF-8.
    std::string t = gbk(utf8), c;
    be(c, 2, 2);
    be(c, pictures.empty() ? 1 : 3, 2);
    be(c, size, 4);
    be(c, colour, 4);
    // The length goes in twice, as two bytes and then as four. The fields before it take 2 + 2 + 4
    // + 4 = 12 bytes, so the short length is at offsets 12 and 13 and the text starts at 18.
    be(c, static_cast<uint32_t>(t.size()), 2);
    be(c, static_cast<uint32_t>(t.size()), 4);
    return c + t + pictures;
}
// Six four-byte fields, 24 bytes, come before the pixels. A 2 by 2 picture has 8 bytes a row and
// 16 of pixels, 40 bytes in all.
std::string picture(uint32_t position, uint32_t w, uint32_t h) {
    std::string p;
    be(p, position, 4);
    be(p, w * h * 4, 4);
    be(p, w, 4);
    be(p, h, 4);
    be(p, w * 4, 4);
    be(p, w * h * 4, 4);
    // The explicit length of 4 is needed: the first byte is zero, and a plain literal would give
    // an empty string.
    for (uint32_t i = 0; i < w * h; ++i) p += std::string("\x00\x00\xff\xff", 4);  // red
    return p;
}
// The size follows the name, so its offset moves with the name's GBK length; the name itself
// starts at 2 + 2 + 4 + 4 + 4 = 16.
std::string offer(const char* utf8_name, uint32_t size) {
    std::string n = gbk(utf8_name), c;
    be(c, 2, 2);
    be(c, 2, 2);
    be(c, 2, 4);
    be(c, 77, 4);
    be(c, static_cast<uint32_t>(n.size()), 4);
    c += n;
    be(c, size, 4);
    return c;
}

TEST(HistoryContent, EveryFormatReadsAndHostileContentsNeverReadPastTheEnd) {
    auto plain = history::read_content(std::string("\x00\x01", 2) + gbk("你好"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, history::Message::plain_text);
    EXPECT_EQ(plain->text, QString::fromUtf8("你好"));

    auto big = history::read_content(styled("预算", 100, 0x0000FF));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size, 35) << "kept to what can be shown";
    EXPECT_EQ(big->colour, 0x0000FFu);
    // The other bound: 2 is raised to 11, as 100 was lowered to 35.
    EXPECT_EQ(history::read_content(styled("a", 2, 0))->size, 11);

    // The pictures lie back to back, so the second is found only if exactly 40 bytes are taken for
    // the first.
    auto with = history::read_content(styled("看图", 12, 0, picture(1, 2, 2) + picture(9, 1, 1)));
    ASSERT_TRUE(with);
    ASSERT_EQ(with->pictures.size(), 2u);
    EXPECT_EQ(with->pictures[0].position, 1);
    EXPECT_EQ(with->pictures[0].image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(with->pictures[1].position, 3) << "a position past the text goes to its end";

    auto file = history::read_content(offer("预算表.xlsx", 2048));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, history::Message::file_offer);
    EXPECT_EQ(file->text, QString::fromUtf8("预算表.xlsx"));
    EXPECT_EQ(file->offer_size, 2048);

    // An unknown format, and below it format 2 with an unknown kind, give no message at all.
    EXPECT_FALSE(history::read_content(std::string("\x00\x07", 2)));
    EXPECT_FALSE(history::read_content(std::string("\x00\x02\x00\x09", 4)));
    // Every prefix of every content reads without going past its end (the sanitizer watches).
    for (const std::string& c : {styled("看图", 12, 0, picture(1, 2, 2)), offer("x.txt", 5)})
        for (size_t n = 0; n <= c.size(); ++n) history::read_content(c.substr(0, n));
    // Byte 13 is the low half of the two-byte length, so 3 becomes 127 while the four-byte length
    // still says 3.
    std::string lying = styled("abc", 12, 0);
    lying[13] = 0x7f;  // L far beyond the text
    EXPECT_EQ(history::read_content(lying)->text, QStringLiteral("abc"));

    // One hex digit is not a whole byte, and x is no number for the first field; either spoils the
    // line.
    EXPECT_FALSE(history::read_answer_line("12\t1\t0"));
    EXPECT_FALSE(history::read_answer_line("x\t1\t0001"));
    // 000141 is hex for the bytes 00 01 41: format 1, then the text A. The 1 in the middle marks
    // the line as sent.
    auto line = history::read_answer_line("1709260200\t1\t000141");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->sent);
    EXPECT_EQ(line->text, QStringLiteral("A"));
}

class HistoryHosted : public HostedModuleTest {
  protected:
    // Set in the constructor because GoogleTest runs SetUp after it, and SetUp needs the value.
    HistoryHosted() { network = true; }
    // Sends content on a logged-in connection to (server, division, user).
    static void send(wsclient::WorkConnection& c, int32_t server, const std::string& division,
                     int32_t user, const std::string& content) {
        wsclient::FrameStream s(c.socket_of(), 4096);
        wsclient::ChatMessage m;
        m.to_server_id = server;
        m.to_division = division;
        m.to_user_id = user;
        m.content = content;
        // A failed assertion returns from this function alone; the calling test goes on.
        ASSERT_EQ(wsclient::send_chat_message(s, m), 1);
    }
    static void send_as(const qztest::Peer& p, const char* code, int32_t server,
                        const std::string& division, int32_t user, const std::string& content) {
        const auto& a = p.account(code);
        // A login writes its user into the configuration: keep the session user's.
        auto& config = *wsclient::current_config();
        // Read before the login below overwrites them, and put back once the message is out.
        std::vector<std::pair<std::string, std::string>> kept;
        for (const char* key : {"user_id", "user_code", "user_name", "division", "workserver_id"})
            kept.emplace_back(key, config.get(key, ""));
        {
            // The inner block ends this connection before the values are restored. A failed send
            // also comes back here, so the restore still runs.
            wsclient::WorkConnection c(p.host(), p.port());
            c.open_session(gbk(a.division), gbk(a.user_code), uitest::stored_form(a.password));
            send(c, server, division, user, content);
        }
        for (const auto& [key, value] : kept) config.set(key, value);
    }
    // The own server's answer for the conversation with party, through slot 88.
    static std::vector<std::string> answer(const std::string& party) {
        auto list = shell_service<qz_string_list_fn>(QZ_SLOT_STRING_LIST);
        char** texts = nullptr;
        // Should the call fail and leave count alone, -1 keeps the loop from running and the
        // answer is empty.
        int32_t count = -1;
        EXPECT_TRUE(list(nullptr, "qz.history", party.c_str(), nullptr, 0, &texts, &count));
        std::vector<std::string> out;
        // Each text is copied before the list goes back to the service that made it.
        for (int32_t i = 0; i < count; ++i) out.emplace_back(texts[i]);
        shell_service<qz_release_string_list_fn>(QZ_SLOT_RELEASE_STRING_LIST)(texts);
        return out;
    }
    template <class F>
    static F shell_service(int n) {
        // The cast checks nothing: F has to be the function type that belongs to slot n.
        return reinterpret_cast<F>(qz_get_service(n));
    }
};

TEST_F(HistoryHosted, OnlyTheSessionUsersOwnConversationIsAnsweredAndShownByDay) {
    // lisi writes to the session user, who replies twice below; these three messages are the
    // conversation. The fourth, from wangwu, belongs to two other people.
    send_as(*net.work2, "lisi", 1, "110000", 1001, styled("张处，\r\n预算表发你了", 15, 0x0000FF));
    std::unique_ptr<wsclient::WorkConnection> own(wsclient::new_attached_connection());
    ASSERT_TRUE(own);
    send(*own, 2, "310000", 2002, styled("收到，谢谢", 15, 0x008000, picture(5, 16, 16)));
    send(*own, 2, "310000", 2002, offer("预算表.xlsx", 4096));
    send_as(*peer, "wangwu", 1, "110101", 1006, styled("孙七的私事", 12, 0));

    EXPECT_EQ(answer("2\t310000\t2002").size(), 3u);
    EXPECT_TRUE(answer("1\t110101\t1006").empty()) << "wangwu's conversation with sunqi is theirs";
    EXPECT_TRUE(answer("1\t110000\t1003").empty()) << "zhangsan never spoke to wangwu";
    EXPECT_TRUE(answer("2\t310000").empty()) << "an unreadable party gets nothing";

    qz_history_record r{};
    r.server_id = 2;
    std::strcpy(r.division, "310000");
    r.user_id = 2002;
    config().set("user_name", gbk("张三"));
    // The record travels as an integer holding its address, so r has to outlive the call.
    EXPECT_EQ(host().run(history::code, reinterpret_cast<intptr_t>(&r), 0), 0);
    EXPECT_TRUE(downloaded("qzhistory.so"));
    // The window stays open after run returns, so it is looked up among the top-level widgets by
    // object name.
    QWidget* w = nullptr;
    for (auto* t : QApplication::topLevelWidgets())
        if (t->objectName() == QStringLiteral("history") && t->isVisible()) w = t;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("与李四的会话记录"));
    ASSERT_EQ(child<QListWidget>(w, "days")->count(), 1);
    EXPECT_TRUE(
        child<QListWidget>(w, "days")->item(0)->text().endsWith(QString::fromUtf8("（3）")));
    const QString shown = child<QTextBrowser>(w, "view")->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("李四 "))) << shown.toStdString();
    // A typed line end is one line break.
    EXPECT_TRUE(shown.contains(QString::fromUtf8("张处，\n预算表发你了"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("[文件] 预算表.xlsx（4.00 KB）")));
    EXPECT_FALSE(shown.contains(QString::fromUtf8("孙七")));
    uitest::save_screenshot(w, "module_history.png");

    // The search leaves the matching reply in the view and drops lisi's message. A word found
    // nowhere then empties the day list without raising a box.
    type(w, "search", "谢谢");
    click(w, "find");
    const QString found = child<QTextBrowser>(w, "view")->toPlainText();
    EXPECT_TRUE(found.contains(QString::fromUtf8("收到，谢谢")));
    EXPECT_FALSE(found.contains(QString::fromUtf8("预算表发你了")));
    type(w, "search", "没有的词");
    click(w, "find");
    EXPECT_EQ(child<QListWidget>(w, "days")->count(), 0);
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
