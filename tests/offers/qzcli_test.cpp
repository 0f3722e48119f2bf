// qzcli upload, download, send, send-file, inbox and fetch between users of two work servers,
// and how inbox reads chat contents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cli.h"
#include "cli_run.h"
#include "client_env.h"
#include "messages.h"
#include "peers.h"
#include "platform/text.h"
#include "suite_peer.h"
#include "transfer/offers.h"
#include "transfer/requests.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"

namespace {

namespace fs = std::filesystem;
using qztest::DemoAccount;
using qztest::Outcome;
using qztest::Peer;
using qztest::slurp;

// Splits with getline, so a delimiter at the very end adds no empty part and an empty text gives
// no parts at all, while empty cells in the middle are kept: "a\t\tb" gives three. Splitting by
// tab leaves line feeds in the cells, so callers that need the last column cut the output at its
// line feed first.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) out.push_back(part);
    return out;
}

// The first column of the first row of sql on a peer's work database.
std::string cell(const Peer& server, const std::string& sql) {
    auto rows = qztest::open_store(server)->query(sql);
    if (rows.empty() || rows[0].empty()) return "<none>";
    const auto& v = rows[0][0];
    return std::holds_alternative<std::monostate>(v) ? "<null>" : qzserver::text_of(v);
}

// The client core is at hand too, for what qzcli cannot send.
class QzcliOffers : public qztest::SuiteNetwork<QzcliOffers, testsupport::ClientEnv> {
  protected:
    // The servers are made once for the whole suite, while scratch belongs to one test. Rows and
    // unread notices therefore outlive a test, and one that leaves notices for an account changes
    // what that account's next inbox prints.
    void SetUp() override {
        ClientEnv::SetUp();
        scratch = dir;
    }

    // qzcli as user a of server, with a program folder of that user's own.
    Outcome cli(const Peer& server, const DemoAccount& a, std::vector<std::string> args) {
        // The connection options come first and the command with its own arguments after them. The
        // password is passed in the environment instead.
        std::vector<std::string> argv = {"--server", server.address(), "--div",
                                         a.division, "--user",         a.user_code};
        argv.insert(argv.end(), args.begin(), args.end());
        // The server id is part of the folder name because the same user codes exist on both
        // servers: zhangsan has 1-zhangsan and 2-zhangsan, and the two never share settings.
        fs::path app = scratch / (std::to_string(a.server_id) + "-" + a.user_code);
        fs::create_directories(app);
        return qztest::run_program(
            QZCLI_PATH, argv, {"QZ_APPDIR=" + app.string(), "QZ_PASSWORD=" + a.password}, scratch);
    }
    // SERVER:DIV:USER of a demo account.
    static std::string address_of(const Peer& server, const DemoAccount& a) {
        return std::to_string(a.server_id) + ":" + a.division + ":" +
               cell(server, "select user_id from qz_account where div = '" + a.division +
                                "' and user_code = '" + a.user_code + "'");
    }

    fs::path scratch;
};

TEST_F(QzcliOffers, MessageAndFileReachAUserOfAnotherServer) {
    const DemoAccount& a = net->work1->account("zhangsan");
    const DemoAccount& b = net->work2->account("zhangsan");
    const std::string from = address_of(*net->work1, a);
    const std::string to = address_of(*net->work2, b);

    // Several blocks of bytes of every value, under a name that is not ASCII.
    std::string bytes(300 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes in every run. The length, 307217, is odd, so with any
    // even block size the last block is a partial one.
    std::mt19937 gen(7);
    for (char& c : bytes) c = static_cast<char>(gen());
    const fs::path source = scratch / "报告 1.bin";
    std::ofstream(source, std::ios::binary) << bytes;

    // The tab inside the text would break the tab-separated inbox line. It is expected back below
    // as a backslash and a t.
    auto said = cli(*net->work1, a, {"send", to, "你好\t世界"});
    ASSERT_EQ(said.status, 0) << said.err;
    auto sent = cli(*net->work1, a, {"send-file", to, source.string()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // Only the first line is split, so the last cell does not carry the line feed.
    auto sent_cells = split(sent.out.substr(0, sent.out.find('\n')), '\t');
    ASSERT_EQ(sent_cells.size(), 5u) << sent.out;
    EXPECT_EQ(sent_cells[2], "报告 1.bin");
    EXPECT_EQ(sent_cells[3], std::to_string(bytes.size()));

    // The text was sent before the file, so its line comes first. The first cell tells the kinds
    // apart: the word message for a text, the row's id for an offer.
    auto inbox = cli(*net->work2, b, {"inbox"});
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    auto lines = split(inbox.out, '\n');
    // The new-file notice and the chat message that shows the offer make one line.
    ASSERT_EQ(lines.size(), 2u) << inbox.out;
    auto message = split(lines[0], '\t');
    ASSERT_EQ(message.size(), 5u) << lines[0];
    EXPECT_EQ(message[0], "message");
    EXPECT_EQ(message[1], from);
    EXPECT_EQ(message[2], a.user_name);
    EXPECT_NE(message[3], "");
    EXPECT_EQ(message[4], "你好\\t世界");
    auto offer = split(lines[1], '\t');
    // At least six cells: columns after the size are allowed and not checked here.
    ASSERT_GE(offer.size(), 6u) << lines[1];
    const std::string id = offer[0];
    EXPECT_EQ(offer[1], from);
    EXPECT_EQ(offer[2], a.user_name);
    EXPECT_EQ(offer[4], "报告 1.bin");
    EXPECT_EQ(offer[5], std::to_string(bytes.size()));
    // Listing an offer moves its row to state 1, and the successful fetch further down moves it to
    // 2.
    EXPECT_EQ(cell(*net->work2, "select state from t_recv_files where id = " + id), "1");
    // Nothing waits any more.
    auto again = cli(*net->work2, b, {"inbox"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");

    // Another user of the recipient's server cannot take it.
    auto other = cli(*net->work2, net->work2->account("lisi"), {"fetch", id, scratch.string()});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err, "");

    const fs::path into = scratch / "in";
    fs::create_directories(into);
    auto fetched = cli(*net->work2, b, {"fetch", id, into.string()});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    // On success fetch prints the full path of what it wrote, so a script can use it without
    // knowing the stored name.
    EXPECT_EQ(fetched.out, (into / "报告 1.bin").string() + "\n");
    EXPECT_TRUE(slurp(into / "报告 1.bin") == bytes);
    EXPECT_EQ(cell(*net->work2, "select state from t_recv_files where id = " + id), "2");

    // A second fetch into the same folder keeps the first file and leaves nothing behind.
    auto twice = cli(*net->work2, b, {"fetch", id, into.string()});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("目标文件已经存在"), std::string::npos) << twice.err;
    EXPECT_TRUE(slurp(into / "报告 1.bin") == bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);
}

TEST_F(QzcliOffers, AFolderTravelsWhole) {
    const DemoAccount& a = net->work1->account("wangwu");
    const DemoAccount& b = net->work2->account("wangwu");
    const fs::path source = scratch / "季度";
    // The innermost folder stays empty. It has no file to bring it along, so it reaches the other
    // side only if folders are carried in their own right.
    fs::create_directories(source / "明细" / "空");
    std::ofstream(source / "总表.txt", std::ios::binary) << "total\n";
    std::ofstream(source / "明细" / "一月.bin", std::ios::binary) << std::string(70000, '\1');

    auto sent = cli(*net->work1, a, {"send-file", address_of(*net->work2, b), source.string()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    auto inbox = cli(*net->work2, b, {"inbox"});
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    // The whole output is split by tab without cutting it into lines. That works because the id
    // and the name, the cells used here, are not last on the first line.
    auto offer = split(inbox.out, '\t');
    ASSERT_GE(offer.size(), 5u) << inbox.out;
    EXPECT_EQ(offer[4], "季度");
    // Any type but 0 is a folder, not only the 1 this server writes.
    cell(*net->work2, "update t_recv_files set type = 2 where id = " + offer[0]);

    const fs::path into = scratch / "in";
    fs::create_directories(into);
    // The row's type was just changed to 2, so this fetch must treat a type other than 0 and 1 as
    // a folder as well. Taken as a single file, the tree below would not appear.
    auto fetched = cli(*net->work2, b, {"fetch", offer[0], into.string()});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(slurp(into / "季度" / "总表.txt"), "total\n");
    EXPECT_TRUE(slurp(into / "季度" / "明细" / "一月.bin") == std::string(70000, '\1'));
    EXPECT_TRUE(fs::is_directory(into / "季度" / "明细" / "空"));
    EXPECT_EQ(cell(*net->work2, "select state from t_recv_files where id = " + offer[0]), "2");
}

TEST_F(QzcliOffers, InboxListsOnlyOffersOfItsUser) {
    const DemoAccount& a = net->work1->account("admin");
    const DemoAccount& b = net->work2->account("admin");
    // c is on the same server as b, so b's row is within reach of c's inbox in the same table.
    // Only the recipient in the row separates the two users.
    const DemoAccount& c = net->work2->account("sunqi");
    const fs::path source = scratch / "note.txt";
    std::ofstream(source, std::ios::binary) << "for b only";
    auto sent = cli(*net->work1, a, {"send-file", address_of(*net->work2, b), source.string()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The third part of the address is the user id. The row's id is read from the database here,
    // to be compared with what inbox prints at the end.
    const std::string row = cell(*net->work2, "select id from t_recv_files where to_user_id = " +
                                                  split(address_of(*net->work2, b), ':')[2]);

    // A chat content that names b's offer, sent to c.
    config().set("division", a.division);
    // The client core logs in as a, in this process, to send a chat message about an offer that
    // was never made to c.
    wsclient::new_session_connection(net->work1->host(), net->work1->port())
        .open_session(a.division, a.user_code, wsclient::stored_password_form(a.password));
    auto to_c = split(address_of(*net->work2, c), ':');
    ASSERT_TRUE(transfer::send_offer_message(nullptr, 1, a.division, 0, "x", 2, to_c[1],
                                             std::stoi(to_c[2]), std::stoi(row), "note.txt", 10));
    wsclient::end_session_connection();

    // An offer that belongs to somebody else is passed over in silence: exit status 0 and no
    // output, not an error.
    auto theirs = cli(*net->work2, c, {"inbox"});
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(theirs.out, "");
    // Shows that the offer was there to be listed all along. Without this check, c's empty inbox
    // could also mean that the file had never arrived.
    auto mine = cli(*net->work2, b, {"inbox"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(split(mine.out, '\t').at(0), row);
}

TEST_F(QzcliOffers, FailuresExitOneAndWrongUsageTwo) {
    const DemoAccount& a = net->work1->account("lisi");
    const std::string to = address_of(*net->work2, net->work2->account("lisi"));
    const std::string folder = scratch.string();
    // Status 2 is for arguments that are wrong in themselves, such as an address with two parts or
    // a file number that is no number. Status 1 is for a well-formed command that then fails:
    // 2:310000:2999 is a proper address, but no such user exists.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"send without text", {"send", to}, 2},
        {"send to no address", {"send", "2:310000", "hi"}, 2},
        {"send to a server that is no number", {"send", "x:310000:2002", "hi"}, 2},
        {"send-file without path", {"send-file", to}, 2},
        {"inbox with arguments", {"inbox", "now"}, 2},
        {"fetch of no number", {"fetch", "first", folder}, 2},
        {"fetch without folder", {"fetch", "5"}, 2},
        {"send to nobody", {"send", "2:310000:2999", "hi"}, 1},
        {"send a text GBK cannot hold", {"send", to, "🙂"}, 1},
        {"send-file of nothing", {"send-file", to, folder + "/missing"}, 1},
        {"fetch of an unknown offer", {"fetch", "99999", folder}, 1},
        {"fetch into no folder", {"fetch", "1", folder + "/missing"}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = cli(*net->work1, a, k.args);
        // Both kinds of failure must explain themselves on the error stream and leave standard
        // output empty, so a caller never takes an error text for a result.
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

// Builds a chat content of the structured format: a 14-byte header that ends with the shown
// length, then the text behind a 4-byte length of its own, so the text starts at byte 18. kind is
// 1 for text, 2 for a file offer and 3 for text with pictures, whose extra data goes into tail.
// shown is passed separately so that it can disagree with the text's real length.
std::string structured(int16_t kind, int16_t shown, const std::string& text,
                       const std::string& tail = {}) {
    transfer::BodyWriter w;
    w.int16(2).int16(kind).int32(15).int32(0xff).int16(shown).string(text);
    return w.bytes() + tail;
}

TEST(QzcliContent, TextsOfChatContents) {
    // The plain format is just this two-byte mark with the text after it up to the end, without a
    // length.
    transfer::BodyWriter plain;
    plain.int16(1);
    // A missing value means the content is no text to show, and an empty string means a text with
    // nothing in it. Where bytes run out or the shown length is smaller, the result is cut, not
    // rejected: 20 bytes of the structured "hello" leave 20 - 18 = 2 characters, "he", and 10
    // bytes end inside the header and give "".
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> text;
    } cases[] = {
        {"plain text", plain.bytes() + "hello", "hello"},
        {"empty plain text", plain.bytes(), ""},
        {"structured text", structured(1, 5, "hello"), "hello"},
        {"shown length shorter than the bytes", structured(1, 2, "hello"), "he"},
        {"text with pictures", structured(3, 5, "hello", std::string(24, '\1')), "hello"},
        {"cut short", structured(1, 5, "hello").substr(0, 20), "he"},
        {"header cut short", structured(1, 5, "hello").substr(0, 10), ""},
        {"file offer", structured(2, 5, "hello"), std::nullopt},
        {"unknown format", std::string("\0\7abc", 5), std::nullopt},
        {"one byte", std::string(1, '\0'), std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(qzcli::content_text(k.content), k.text);
    }
}

TEST(QzcliContent, Recipients) {
    // All three parts must come back in their own fields: server and user as numbers, the division
    // as text.
    auto r = qzcli::parse_recipient("2:310000:2001");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->server_id, 2);
    EXPECT_EQ(r->division, "310000");
    EXPECT_EQ(r->user_id, 2001);
    // Covers missing parts, empty parts, a server id of 0 and a negative user id. The last one,
    // 20x1, shows that the number must fill the whole part: a plain stoi would stop at the x and
    // return 20.
    for (const char* bad : {"", "2", "2:310000", "2::2001", ":310000:2001",
                            "2:310000:", "0:310000:2001", "2:310000:-1", "2:310000:20x1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qzcli::parse_recipient(bad));
    }
}

}  // namespace

// upload prints the stored id; download brings those bytes back under the stored name, and
// nothing else lands anywhere when it cannot.
TEST_F(QzcliOffers, UploadAndDownloadOfOneFile) {
    const DemoAccount& a = net->work1->account("lisi");
    const fs::path source = scratch / "plan.txt";
    std::ofstream(source, std::ios::binary) << "three\nlines\nhere\n";
    auto up = cli(*net->work1, a, {"upload", source.string()});
    ASSERT_EQ(up.status, 0) << up.err;
    // The first line of the output is the stored file's id, which download takes as its argument.
    const std::string id = up.out.substr(0, up.out.find('\n'));
    ASSERT_FALSE(id.empty());

    const fs::path into = scratch / "down";
    fs::create_directories(into);
    auto down = cli(*net->work1, a, {"download", id, into.string()});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(slurp(into / "plan.txt"), "three\nlines\nhere\n");

    // These cases depend on the download above: "download again" fails because plan.txt is already
    // in the folder, so the table must run after it.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"download of no number", {"download", "x", into.string()}, 2},
        {"download into an empty folder name", {"download", id, ""}, 2},
        {"upload without path", {"upload"}, 2},
        {"download again", {"download", id, into.string()}, 1},
        {"download of an unknown file", {"download", "99999", into.string()}, 1},
        {"download into no folder", {"download", id, (scratch / "missing").string()}, 1},
        {"upload of nothing", {"upload", (scratch / "missing").string()}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = cli(*net->work1, a, k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all the cases: the first download is unchanged, nothing was added beside
    // it, and the folder that did not exist was not created on the way.
    EXPECT_EQ(slurp(into / "plan.txt"), "three\nlines\nhere\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(scratch / "missing"));
}

// Results that cannot be written are a failure, not a success with nothing to show.
TEST_F(QzcliOffers, OutputThatCannotBeWrittenFails) {
    const DemoAccount& a = net->work1->account("lisi");
    fs::path app = scratch / "full";
    fs::create_directories(app);
    // The shell is there only to redirect the output. The program path becomes $0 and the
    // remaining arguments "$@", quoted so that the query with its spaces stays one argument. exec
    // replaces the shell, so the status seen is qzcli's own. On Linux, writes to /dev/full fail as
    // if the disk were full.
    std::vector<std::string> argv = {"-c",
                                     "exec \"$0\" \"$@\" >/dev/full",
                                     QZCLI_PATH,
                                     "--server",
                                     net->work1->address(),
                                     "--div",
                                     a.division,
                                     "--user",
                                     a.user_code,
                                     "query",
                                     "select k, v from sys_config"};
    auto r = qztest::run_program(
        "/bin/sh", argv, {"QZ_APPDIR=" + app.string(), "QZ_PASSWORD=" + a.password}, scratch);
    EXPECT_EQ(r.status, 1) << r.err;
    // Only standard output is redirected, so the error text still reaches the test.
    EXPECT_NE(r.err, "");
}

// The first half sends to a user who does not exist and checks what the sender is told. The second
// half takes the new-file notice away before inbox runs, so that the chat message alone has to
// lead to the offer.
TEST_F(QzcliOffers, OffersListedFromTheirChatMessageAreSeenAndRefusalsSayWhatIsLeft) {
    const DemoAccount& a = net->work1->account("sunqi");
    const DemoAccount& b = net->work2->account("sunqi");
    const fs::path source = scratch / "seen.txt";
    std::ofstream(source, std::ios::binary) << "seen";

    // Nobody to take it: the person learns which step failed and what stays on the server.
    auto refused = cli(*net->work1, a, {"send-file", "2:310000:2999", source.string()});
    EXPECT_EQ(refused.status, 1);
    // Read before the second send, which stores the same file name again. After that, max(id)
    // would be the newer upload and not the number in the error text.
    const std::string kept = cell(*net->work1,
                                  "select max(id) from SYS_UPFILE where filename = "
                                  "'seen.txt'");
    EXPECT_NE(refused.err.find("收件人"), std::string::npos) << refused.err;
    // The upload comes before the delivery, so a refused recipient leaves the file stored. The
    // message has to name its id, for the sender has no other output to learn it from.
    EXPECT_NE(refused.err.find("留在服务器上，文件号" + kept), std::string::npos) << refused.err;

    auto sent = cli(*net->work1, a, {"send-file", address_of(*net->work2, b), source.string()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // Another client of b's took the new-file notice: the chat message lists the offer.
    config().set("division", b.division);
    // This session plays the other client: it logs in as b through the client core and takes one
    // notice.
    wsclient::new_session_connection(net->work2->host(), net->work2->port())
        .open_session(b.division, b.user_code, wsclient::stored_password_form(b.password));
    {
        // The block ends the stream before end_session_connection closes the connection whose
        // socket it reads.
        auto to_b = split(address_of(*net->work2, b), ':');
        wsclient::FrameStream s(wsclient::session_connection()->socket_of(), 4096);
        // The new-file notice is queued ahead of the chat message, so a single poll takes it and
        // leaves the chat message waiting. If the order were different, the check below would stop
        // the test.
        auto taken = wsclient::poll(s, b.division, std::stoi(to_b[2]));
        ASSERT_TRUE(std::holds_alternative<wsclient::NewFileNotice>(taken.notice));
    }
    wsclient::end_session_connection();
    auto inbox = cli(*net->work2, b, {"inbox"});
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    // The id is not in the notice that was taken, but in the line inbox built from the chat
    // message. State 1 shows that the row is marked as notified on this path too.
    const std::string id = split(inbox.out, '\t').at(0);
    EXPECT_EQ(cell(*net->work2, "select state from t_recv_files where id = " + id), "1");
}

TEST_F(QzcliOffers, AnAdministratorsLogoutEndsTheSessionOnceAndOnlyAnAdministratorsCounts) {
    const DemoAccount& zhang = net->work1->account("zhangsan");
    const int32_t id = std::stoi(cell(*net->work1,
                                      "select user_id from qz_account where "
                                      "user_code = 'zhangsan' and div = '" +
                                          zhang.division + "'"));
    // Ends any earlier session, logs in anew and polls once. The new session stays open when the
    // lambda returns, and the poll for the logout further down relies on that.
    auto log_in_and_poll = [&] {
        wsclient::end_session_connection();
        auto& session = wsclient::new_session_connection(net->work1->host(), net->work1->port());
        session.open_session(zhang.division, zhang.user_code, wsclient::md5_hex(zhang.password));
        wsclient::FrameStream s(session.socket_of(), 4096);
        return wsclient::poll(s, zhang.division, id);
    };
    // Shows that nothing is waiting for zhangsan beforehand, so a logout seen later must come from
    // the command below. It also opens the session that is to be ended.
    EXPECT_EQ(log_in_and_poll().count, 0);

    // lisi is an ordinary user, so the request is well formed but refused with status 1. Had it
    // counted after all, the final login would find a notice still waiting.
    auto refused = cli(*net->work1, net->work1->account("lisi"), {"logout", std::to_string(id)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("非管理员用户"), std::string::npos) << refused.err;
    EXPECT_EQ(cli(*net->work1, zhang, {"logout", "x"}).status, 2);

    auto done = cli(*net->work1, net->work1->account("admin"), {"logout", std::to_string(id)});
    ASSERT_EQ(done.status, 0) << done.err;
    // A new stream on the session the lambda left open: the user was logged in when the
    // administrator's command ran, and learns of it at the next poll.
    wsclient::FrameStream s(wsclient::session_connection()->socket_of(), 4096);
    EXPECT_TRUE(std::holds_alternative<wsclient::ForcedLogout>(
        wsclient::poll(s, zhang.division, id).notice));
    // The client stops polling at a forced logout: the next login is not logged out again.
    EXPECT_EQ(log_in_and_poll().count, 0);
    wsclient::end_session_connection();
}
