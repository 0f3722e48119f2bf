// File offers and chat messages between users of two work servers, through the directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client_env.h"
#include "peers.h"
#include "platform/text.h"
#include "qzmodule.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/work/relay.h"
#include "transfer/deletes.h"
#include "transfer/download.h"
#include "transfer/offers.h"
#include "transfer/services.h"
#include "transfer/upload.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

using namespace wsclient;

namespace {

// Runs sql on a peer's work database.
std::vector<std::string> sql(const qztest::Peer& server, const std::string& text) {
    // Flattens the result row by row into one list, so a query for two columns gives them as
    // neighbours: a row of 7 and abc becomes {"7", "abc"}. A query that finds nothing gives an
    // empty list, and callers that use at(0) then throw instead of reading past the end.
    std::vector<std::string> cells;
    for (const auto& row : qztest::open_store(server)->query(text))
        for (const auto& v : row) cells.push_back(qzserver::text_of(v));
    return cells;
}

class OffersNetwork : public testsupport::ClientEnv {
  protected:
    void SetUp() override {
        ClientEnv::SetUp();
        // gtest makes a new fixture object for every test, so each test starts a network of its
        // own. Exact expectations such as three waiting notices or one row in qz_notice rely on
        // that.
        net = qztest::start_network();
    }
    const qztest::DemoAccount& first(const qztest::Peer& p) { return p.accounts().at(0); }
    transfer::Party party(const qztest::Peer& p, const qztest::DemoAccount& a) {
        // The user id is read from the server's own table by division and user code together;
        // at(0) throws if the account is missing. The name is turned into GBK, the form in which
        // it is compared with what the server delivers.
        auto ids = sql(p, "select user_id from qz_account where div = '" + a.division +
                              "' and user_code = '" + a.user_code + "'");
        return {a.server_id, a.division, std::stoi(ids.at(0)), platform::gbk(a.user_name)};
    }
    // Logs a in as the session, as start-up would leave it.
    void log_in(const qztest::Peer& p, const qztest::DemoAccount& a) {
        // The session made here becomes the one session_connection() returns. poll_once reads from
        // it, and the transfer calls given nullptr for a connection are made while it is the
        // current one.
        config().set("division", a.division);
        new_session_connection(p.host(), p.port())
            .open_session(a.division, platform::gbk(a.user_code), wsclient::md5_hex(a.password));
    }
    PollReply poll_once(const transfer::Party& me) {
        // Takes one notice per call. count includes the notice returned: with three waiting the
        // first poll reports 3, and once all three are taken the next reports 0.
        FrameStream s(session_connection()->socket_of(), 4096);
        return poll(s, me.division, me.user_id);
    }

    qztest::Network net;
};

TEST_F(OffersNetwork, FileOfferAndChatReachAUserOfAnotherServer) {
    const auto& a = first(*net.work1);
    const auto& b = first(*net.work2);
    const transfer::Party from = party(*net.work1, a);
    const transfer::Party to = party(*net.work2, b);
    // More than one block, with bytes of every value.
    std::string bytes(150000, '\0');
    // 7 is odd, so i * 7 runs through all 256 byte values, and i / 251 keeps the pattern from
    // repeating every 256 bytes. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 modulo
    // 256, so swapped or shifted blocks change the contents.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    // Worked out here from the bytes, not taken from the upload, so the checks below test the
    // reported digest independently. The same value is the access token when another server's user
    // opens the file.
    const std::string token = wsclient::md5_hex(bytes);
    const std::string source = dir + "/report.doc";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the upload reads it.
    std::ofstream(source, std::ios::binary) << bytes;
    const std::string other_source = dir + "/other.txt";
    std::ofstream(other_source, std::ios::binary) << "not offered";

    // The whole sending sequence: upload, the stored file's row, register, deliver, chat.
    log_in(*net.work1, a);
    transfer::Progress progress(nullptr, 0);
    // The result carries three separate ids used below: file.file_id for the stored file,
    // sent_file_id for its registration, which a delivery has to quote, and send_msg_id, by which
    // the recipient's row is found.
    const transfer::SentOffer sent =
        transfer::send_file_or_throw(to, source, platform::gbk("请查收"), progress);
    progress.end("");
    EXPECT_EQ(sent.file.md5, token);
    EXPECT_EQ(sent.file.size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(sent.file.file_name, "report.doc");
    ASSERT_GT(sent.sent_file_id, 0);
    ASSERT_GT(sent.send_msg_id, 0);
    const int32_t file_id = sent.file.file_id;
    // Stored on the same server but offered to nobody. It is asked for later over a connection
    // opened for file_id, to show that such access does not stretch to a second file.
    const int32_t other_id = transfer::upload_file(nullptr, other_source, nullptr, 0);
    ASSERT_GT(other_id, 0);
    EXPECT_TRUE(transfer::send_text_or_throw(to, platform::gbk("你好")));

    // What a server must refuse: another user's name, a wrong digest, an unknown recipient,
    // an unlisted server.
    int32_t ignored = 0;
    // The session is a's, but the call speaks for the next user id. The call after it has the
    // right user and file with a digest the file does not have; both give 1.
    EXPECT_EQ(transfer::register_sent_file(nullptr, from.division, from.user_id + 1, file_id,
                                           "report.doc", token, sent.file.size, "", 1, &ignored, 0),
              1);
    EXPECT_EQ(transfer::register_sent_file(nullptr, from.division, from.user_id, file_id,
                                           "report.doc", wsclient::md5_hex("other"), sent.file.size,
                                           "", 1, &ignored, 0),
              1);
    transfer::Party nobody = to;
    // Everything but the recipient is the same as in the successful delivery, so the refusal can
    // come only from the missing user. An unknown user on a listed server gives 1, an unlisted
    // server 2.
    nobody.user_id += 99;
    EXPECT_EQ(transfer::deliver_file_offer(nullptr, nobody, from, file_id, 1, "report.doc", token,
                                           sent.file.size, "", sent.sent_file_id, &ignored, 0),
              1);
    transfer::Party elsewhere = to;
    elsewhere.server_id = 9;
    EXPECT_EQ(
        transfer::deliver_file_offer(nullptr, elsewhere, from, file_id, 1, "report.doc", token,
                                     sent.file.size, "", sent.sent_file_id, &ignored, 0),
        2);
    // The refusals are reported by return code alone, and the sending sequence before them showed
    // no box either.
    EXPECT_TRUE(prompts.boxes().empty());

    // Replaces a's session, so from here on the polls and the row updates run as the recipient on
    // the second server.
    log_in(*net.work2, b);
    auto notice = poll_once(to);
    // The file offer leaves two notices, the new-file notice and a chat message that shows it, and
    // the text makes the third. A refused delivery that had still been queued would raise the
    // count.
    ASSERT_EQ(notice.count, 3);
    auto* offer = std::get_if<NewFileNotice>(&notice.notice);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->send_msg_id, sent.send_msg_id);
    EXPECT_GT(offer->time, 0);
    EXPECT_EQ(offer->from_server_id, 1);
    EXPECT_EQ(offer->from_user_id, from.user_id);
    // value1 holds the file's id on the sender's server, and text2 below holds its digest.
    // Together with from_server_id they are what the recipient needs to open the file.
    EXPECT_EQ(offer->value1, file_id);
    EXPECT_EQ(offer->file_name, "report.doc");
    EXPECT_EQ(offer->text2, token);
    EXPECT_EQ(offer->file_size, sent.file.size);
    EXPECT_EQ(offer->remark, platform::gbk("请查收"));

    auto chat = poll_once(to);
    auto* m = std::get_if<ChatMessage>(&chat.notice);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->from_server_id, 1);
    // The chat message repeats the send_msg_id of the new-file notice, so a client that has only
    // the chat message can still find the same offer.
    auto content = transfer::decode_offer_content(m->content);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->send_msg_id, sent.send_msg_id);
    EXPECT_EQ(content->file_server, 1);

    auto text = poll_once(to);
    m = std::get_if<ChatMessage>(&text.notice);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->from_user_name, from.user_name);
    // Two bytes stand before the GBK text in a chat content, so the comparison starts at the
    // third.
    EXPECT_EQ(m->content.substr(2), platform::gbk("你好"));
    EXPECT_EQ(poll_once(to).count, 0);

    // The recipient's row, found as the polling finds it, then marked as notified.
    auto found = transfer::find_offer_row(sent.send_msg_id, 1);
    ASSERT_TRUE(found);
    const int32_t record = *found;
    EXPECT_EQ(transfer::find_offer_row(sent.send_msg_id, 2), std::nullopt);
    EXPECT_EQ(sql(*net.work2, "select file_id, file_md5 from t_recv_files where id = " +
                                  std::to_string(record)),
              (std::vector<std::string>{std::to_string(file_id), token}));
    EXPECT_TRUE(transfer::set_received_file_state(nullptr, record, 1));

    // The sender's server opens the file to the file's digest only, and that file only.
    WorkConnection* wrong = open_server_for_file(1, file_id, wsclient::md5_hex("guess"));
    EXPECT_EQ(wrong, nullptr);
    ASSERT_FALSE(prompts.boxes().empty());
    EXPECT_EQ(prompts.boxes().back().text, error_text(err_file_expired_info));
    const std::string into = dir + "/in";
    std::filesystem::create_directories(into);
    // The digest is right for file_id, so the connection opens, but the download then asks it for
    // other_id. The refusal has to come from the server's limit on what this access may read, and
    // no file may appear in the folder.
    WorkConnection* narrow = open_server_for_file(1, file_id, token);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(transfer::download_file(narrow, other_id, into, nullptr, nullptr, 0), -1);
    free_connection(narrow);
    EXPECT_FALSE(std::filesystem::exists(into + "/other.txt"));

    // Downloaded from server 1 through the foreign access, checked against its digest.
    const size_t boxes_before = prompts.boxes().size();
    WorkConnection* right = open_server_for_file(1, file_id, token);
    ASSERT_NE(right, nullptr);
    const std::string target = into + "/report.doc";
    // target names the full path to write, inside the folder given as into. 0 is success, where
    // the refused download gave -1.
    EXPECT_EQ(transfer::download_file(right, file_id, into, &target, nullptr, 0), 0);
    free_connection(right);
    EXPECT_EQ(prompts.boxes().size(), boxes_before);
    std::ifstream in(target, std::ios::binary);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 150000 bytes.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);

    EXPECT_TRUE(transfer::set_received_file_state(nullptr, record, 2));
    EXPECT_EQ(
        sql(*net.work2, "select state from t_recv_files where id = " + std::to_string(record)),
        std::vector<std::string>{"2"});
    // Another user's row cannot be touched.
    EXPECT_FALSE(transfer::set_received_file_state(nullptr, record + 1000, 2));
}

TEST_F(OffersNetwork, DeliveriesComeOnlyFromListedWorkServers) {
    // The secret is read from the data folder of the network's sync server, so the first case
    // presents the real one. The wrong secret has the same length, so it differs in content alone.
    std::string key = qzserver::load_deployment_key(net.sync->data() / "directory.key");
    const auto& b = first(*net.work2);
    auto ids = sql(*net.work2, "select user_id from qz_account where user_code = '" + b.user_code +
                                   "' and div = '" + b.division + "'");
    // caller is the server id given in the peer call itself, from_server the sender's server
    // written inside the message. They are separate so that the last case can call as server 1
    // with the right key and still claim a sender on server 7.
    struct Case {
        const char* name;
        int32_t caller;
        std::string key;
        int32_t from_server;
        bool taken;
    } cases[] = {
        {"listed server", 1, key, 1, true},
        {"unlisted id", 7, key, 7, false},
        {"wrong secret", 1, std::string(key.size(), 'k'), 1, false},
        {"speaks for another server", 1, key, 7, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Written field by field in the order the receiver reads them: first the recipient's
        // server, division and user, then the sender's server, division and user. Changing the
        // order would make the good case fail too.
        qzserver::Reply body;
        body.int32(2).string(b.division).int32(std::stoi(ids.at(0)));
        body.int32(k.from_server).string("110000").int32(7001).string("x").string("hi");
        body.int32(0).int32(0);
        // The delivery kind comes first and the message follows as one string, so the receiver
        // knows how to read the inner bytes.
        qzserver::Reply payload;
        payload.int32(static_cast<int32_t>(qzserver::Delivery::chat)).string(body.body());
        int fd = qzserver::connect_to(net.work2->host(), net.work2->port(), 10);
        ASSERT_GE(fd, 0);
        // The handshake must come first on each new connection, because peer_call needs the halves
        // it yields.
        auto halves = qzserver::offer_handshake(fd);
        ASSERT_TRUE(halves);
        auto reply = qzserver::peer_call(fd, *halves, k.key, qzserver::sub_deliver, k.caller,
                                         payload.body());
        ::close(fd);
        // No reply at all and a reply with another status both count as not taken, so the test
        // does not depend on how the server turns a caller away.
        EXPECT_EQ(reply && reply->status == qzserver::status_ok, k.taken);
    }
    // Looks at what was stored, not at what was answered: only the first case may have queued a
    // notice.
    auto queued = sql(*net.work2, "select count(*) from qz_notice");
    EXPECT_EQ(queued, std::vector<std::string>{"1"});
}

}  // namespace

// A registration or an offer outlives its file: neither may come to name the next one stored.
TEST_F(OffersNetwork, AStaleOfferNeverDeliversAnotherFile) {
    const auto& a = first(*net.work1);
    const transfer::Party from = party(*net.work1, a);
    const transfer::Party to = party(*net.work2, first(*net.work2));
    const std::string offered = dir + "/offered.txt", later = dir + "/later.txt";
    std::ofstream(offered, std::ios::binary) << "the offered file";
    std::ofstream(later, std::ios::binary) << "somebody else's file";
    const std::string offered_md5 = wsclient::md5_hex("the offered file");

    log_in(*net.work1, a);
    const int32_t gone = transfer::upload_file(nullptr, offered, nullptr, 0);
    ASSERT_GT(gone, 0);
    int32_t sent_file_id = 0, ignored = 0;
    // Must succeed while the file still exists. Otherwise the refusal after the deletion would
    // prove nothing about a registration gone stale. 16 is the length of "the offered file".
    ASSERT_EQ(transfer::register_sent_file(nullptr, from.division, from.user_id, gone,
                                           "offered.txt", offered_md5, 16, "", 1, &sent_file_id, 0),
              0);
    transfer::delete_file(nullptr, gone, nullptr, 0);
    const int32_t next = transfer::upload_file(nullptr, later, nullptr, 0);
    // If the id were given out again, the old registration of gone would now point at later.txt.
    EXPECT_GT(next, gone) << "the id of the deleted newest file was given again";
    // User, registration id and digest are all those of the valid registration; the deleted file
    // is the one thing that changed.
    EXPECT_EQ(transfer::deliver_file_offer(nullptr, to, from, gone, 1, "offered.txt", offered_md5,
                                           16, "", sent_file_id, &ignored, 0),
              1);
    EXPECT_TRUE(prompts.boxes().empty());

    // A row that names a file the server now holds with another digest (a folder of the server
    // made before ids stayed unique can still have one) fetches nothing. From another server
    // the digest is the access token and opens nothing; from the own server it must be checked.
    sql(*net.work1,
        "insert into t_recv_files (to_div, to_user_id, from_server_id, from_div, from_user_id,"
        " send_msg_id, file_id, file_md5, file_name, file_size, type) values ('" +
            from.division + "', " + std::to_string(from.user_id) + ", 1, '" + from.division +
            "', " + std::to_string(from.user_id) + ", 900, " + std::to_string(next) + ", '" +
            offered_md5 + "', 'offered.txt', 16, 0)");
    auto row = transfer::find_offer_row(900, 1);
    ASSERT_TRUE(row);
    auto offer = transfer::find_received_offer(*row);
    ASSERT_TRUE(offer);
    const std::string into = dir + "/fetched";
    std::filesystem::create_directories(into);
    transfer::Progress progress(nullptr, 0);
    // The exact code matters: it shows that the digest comparison stopped the fetch and not, say,
    // a file that could not be found. An exception of another type is not caught and fails the
    // test.
    try {
        transfer::fetch_offer_or_throw(*offer, into, progress);
        ADD_FAILURE() << "fetched a file the offer did not name";
    } catch (const QZException& e) {
        EXPECT_EQ(e.code, err_md5_mismatch);
    }
    progress.end("");
    EXPECT_TRUE(std::filesystem::is_empty(into));
    // The insert gives no state, so 0 is the column's starting value. A failed fetch must leave it
    // there and not mark the offer as fetched.
    EXPECT_EQ(sql(*net.work1, "select state from t_recv_files where id = " + std::to_string(*row)),
              std::vector<std::string>{"0"});
}

// Slot 112 as a module reads it: a record that is the header's layout, freed with slot 110.
TEST_F(OffersNetwork, ForeignFileInformationIsReadableThroughTheHeadersLayout) {
    // The services have to be installed before get_service can hand out the slots used below.
    wsclient::install_services();
    transfer::install_services();
    const auto& a = first(*net.work1);
    const std::string source = dir + "/info.txt";
    std::ofstream(source, std::ios::binary) << "twelve bytes";
    log_in(*net.work1, a);
    const int32_t file_id = transfer::upload_file(nullptr, source, nullptr, 0);
    ASSERT_GT(file_id, 0);
    // Ends the session with the server that holds the file, so the information below is asked for
    // by a user of server 2.
    end_session_connection();

    log_in(*net.work2, first(*net.work2));
    // Slots come back untyped, so the compiler cannot check these casts. The function types in
    // qzmodule.h have to match what the slots really hold.
    auto info = reinterpret_cast<qz_foreign_file_info_fn>(get_service(QZ_SLOT_FOREIGN_FILE_INFO));
    auto free_record = reinterpret_cast<qz_free_record_fn>(get_service(QZ_SLOT_FREE_RECORD));
    const std::string md5 = wsclient::md5_hex("twelve bytes");
    // Must start as null: the call frees whatever record it is handed before it stores a new one.
    qz_record* record = nullptr;
    ASSERT_EQ(info(1, md5.c_str(), file_id, &record), 1);
    ASSERT_NE(record, nullptr);
    // f looks into the record and owns nothing, so it is valid only until record is passed to the
    // next call below.
    const auto* f = reinterpret_cast<const qz_foreign_file_info*>(record);
    EXPECT_EQ(f->value, file_id);
    EXPECT_STREQ(f->text, md5.c_str());
    EXPECT_STREQ(f->text1, "info.txt");
    EXPECT_STREQ(f->text2, md5.c_str());
    EXPECT_EQ(f->number1, 12);
    EXPECT_EQ(f->number2, 0);
    EXPECT_STREQ(f->text6, "");
    // Asking again frees the record it is given first; a wrong digest gives none.
    EXPECT_EQ(info(1, wsclient::md5_hex("guess").c_str(), file_id, &record), 0);
    EXPECT_EQ(record, nullptr);
    ASSERT_EQ(info(1, md5.c_str(), file_id, &record), 1);
    // Takes the address of the pointer, so it can free the record and also reset the caller's
    // pointer to null.
    free_record(&record);
    EXPECT_EQ(record, nullptr);
    // The wrong digest above was answered by 0 and a null record alone, without the box that
    // open_server_for_file shows.
    EXPECT_TRUE(prompts.boxes().empty());
}
