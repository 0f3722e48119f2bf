// The request services against a scripted server: what goes on the wire, what comes back,
// and what a refusing or vanishing server leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client_env.h"
#include "platform/text.h"
#include "scripted_peer.h"
#include "transfer/admin.h"
#include "transfer/lists.h"
#include "transfer/offers.h"
#include "transfer/requests.h"
#include "transfer/services.h"
#include "wsclient/errors.h"
#include "wsclient/messages.h"
#include "wsclient/services.h"

using namespace wsclient;
using peer::Body;
using peer::Bytes;
using peer::Conn;
using peer::ScriptedPeer;

namespace {

Body login_ok() {
    return Body{}.i32(session_ok).i32(1).i32(1001).str("u").i32(1).str("s").str("2024");
}

// What the scripted server saw of the request.
struct Seen {
    std::mutex m;
    std::vector<Bytes> frames;
    // Returns a copy taken under the lock, so callers can index it freely. It holds only what has
    // arrived so far, which is why the tests call server->join() first.
    std::vector<Bytes> all() {
        std::lock_guard g(m);
        return frames;
    }
};

// After the handshake and the attach, hands the request frames to reply, which answers.
ScriptedPeer::Script attached(Seen& seen, int request_frames, std::function<void(Conn&)> reply) {
    // The script keeps a reference to seen but its own copy of reply, so seen has to outlive the
    // server that runs it, while the reply lambda may be a temporary.
    return [&seen, request_frames, reply](Conn& c) {
        // The attach frame is read and dropped, so seen.frames starts with the request itself.
        if (!c.handshake() || !c.frame()) return;
        c.send(Body{}.i32(session_ok));
        for (int i = 0; i < request_frames; ++i) {
            auto f = c.frame();
            if (!f) return;
            std::lock_guard g(seen.m);
            seen.frames.push_back(*f);
        }
        if (!reply) return;  // vanishes without an answer
        reply(c);
        c.client_closed();
    };
}

class OffersServices : public testsupport::ClientEnv {
  protected:
    // The first connection is the session; the scripts serve the ones after it.
    void start(std::vector<ScriptedPeer::Script> scripts) {
        // Goes in front because scripts are matched to connections in order. It records nothing in
        // seen, so a test's first request is at index 0.
        scripts.insert(scripts.begin(), [](Conn& c) {
            if (!c.handshake() || !c.frame()) return;
            c.send(login_ok());
        });
        server = std::make_unique<ScriptedPeer>(std::move(scripts));
        new_session_connection("127.0.0.1", server->port()).open_session("110000", "u", "p");
    }
    // The session ends while its server still exists. The server goes next, before the members are
    // destroyed: its scripts refer to seen, which is declared after server and would otherwise be
    // destroyed first.
    void TearDown() override {
        end_session_connection();
        server.reset();
        ClientEnv::TearDown();
    }
    size_t boxes() { return prompts.boxes().size(); }

    std::unique_ptr<ScriptedPeer> server;
    Seen seen;
};

Bytes bytes_of(const Body& b) {
    return b.b;
}

TEST_F(OffersServices, StateTakesRecordThenStateButSendsStateThenRecord) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(1)); })});
    // Through the table, as a module calls it.
    transfer::install_services();
    // The cast restores the signature behind slot 75. Record and state are both integers, so
    // swapping them would compile; the distinct values 17 and 2 expose a swap on the wire.
    auto slot = reinterpret_cast<qz_received_file_state_fn>(get_service(75));
    EXPECT_EQ(slot(nullptr, 17, 2), 1);
    server->join();
    ASSERT_EQ(seen.all().size(), 1u);
    EXPECT_EQ(seen.all()[0], bytes_of(Body{}.i32(0x5000E).i32(2).i32(17)));
}

TEST_F(OffersServices, RegisterSendsAnEmptyRemarkAsAZeroLengthString) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(0).i32(77)); })});
    int32_t sent_id = 0;
    EXPECT_EQ(
        transfer::register_sent_file(nullptr, "110000", 1001, 5, "a.txt",
                                     "0123456789abcdef0123456789abcdef", 3, "", 1, &sent_id, 0),
        0);
    EXPECT_EQ(sent_id, 77);
    server->join();
    Body want;
    want.i32(0x50014).str("110000").i32(1001).i32(5).str("a.txt");
    want.str("0123456789abcdef0123456789abcdef").i32(3).str("").i32(0).i32(0).i32(1).i32(0);
    ASSERT_EQ(seen.all().size(), 1u);
    EXPECT_EQ(seen.all()[0], want.b);
    // Eight ints take 32 bytes and four length prefixes 16, which makes the fixed 48; the texts
    // add 6, 5, 32 and 0, so the frame is 91 bytes. The empty remark still costs its four-byte
    // length.
    EXPECT_EQ(want.b.size(), 48u + 6 + 5 + 32);
}

TEST_F(OffersServices, OfferContentForAFiveByteNameIsTwentyFiveBytes) {
    std::string c = transfer::encode_offer_content({1, 9, "a.txt", 3});
    // Two shorts (4), two ints (8), a length with five characters (9) and a last int (4) make 25.
    EXPECT_EQ(c.size(), 25u);
    Body want;
    want.i16(2).i16(2).i32(1).i32(9).str("a.txt").i32(3);
    EXPECT_EQ(Bytes(c.begin(), c.end()), want.b);
    auto back = transfer::decode_offer_content(c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->send_msg_id, 9);
    EXPECT_EQ(back->file_name, "a.txt");
    // Plain text and cut records are not offers.
    EXPECT_FALSE(transfer::decode_offer_content(c.substr(0, 24)));
    // The explicit length 4 keeps the leading zero byte, which would otherwise end the literal and
    // leave an empty string. The first short then reads 1, not the 2 that an offer starts with.
    EXPECT_FALSE(transfer::decode_offer_content(std::string("\0\1hi", 4)));
}

TEST_F(OffersServices, OfferChatMessageCarriesTheRecordAndTheSendersServer) {
    start({attached(seen, 2, [](Conn& c) { c.send(Body{}.i32(1).i32(1700000000)); })});
    EXPECT_TRUE(transfer::send_offer_message(nullptr, 1, "110000", 1001, "u", 2, "310000", 2001, 9,
                                             "a.txt", 3));
    server->join();
    auto f = seen.all();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], bytes_of(Body{}.i32(0x50001)));
    Body fields;
    // The parties go out in the reverse of the argument order: the receiver 2, 310000, 2001 comes
    // first, then the sender 1, 110000, 1001 with the name u.
    fields.i32(2).str("310000").i32(2001).i32(1).str("110000").i32(1001).str("u");
    // The offer is nested as one string: a length of 25, then the encoded bytes. Its leading 1 is
    // the sender's server number, not the receiver's 2.
    fields.str(transfer::encode_offer_content({1, 9, "a.txt", 3})).i32(0).i32(0);
    EXPECT_EQ(f[1], fields.b);
}

TEST_F(OffersServices, Message83WithCountZeroLeavesTheArrayAlone) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(0)); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(2).i32(5).i32(6)); }),
           // A count the frame cannot hold is refused, not read past the frame.
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(1000).i32(5)); })});
    // out points at a stack variable, so the first call can be checked both for replacing the
    // pointer and for writing through it. The count starts at -5, so a 0 must have been written by
    // the call.
    int32_t sentinel = 42;
    int32_t* out = &sentinel;
    int32_t count = -5;
    transfer::message_83(nullptr, 1, "x", &out, &count);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(sentinel, 42);
    EXPECT_EQ(count, 0);

    transfer::message_83(nullptr, 1, "x", &out, &count);
    // The answer 2, 5, 6 makes the call hand over an array of two, which the caller gives back
    // with release_array.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    transfer::release_array(out);

    out = nullptr;
    size_t before = boxes();
    // A count of 1000 would need 4000 bytes but only 4 follow it. The call shows one box, sets
    // count to 0 and leaves out null.
    transfer::message_83(nullptr, 1, "x", &out, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(boxes(), before + 1);
    server->join();
    EXPECT_EQ(seen.all()[0], bytes_of(Body{}.i32(0x50016).i32(1).str("x")));
}

// The request is built in a buffer of "maxtransbyte" bytes like every other: a text that
// does not fit is "IMsgBase err", shown, and nothing goes on the wire.
TEST_F(OffersServices, Message83TooLongForTheBufferSendsNothing) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(1).i32(5)); })});
    int32_t* out = nullptr;
    int32_t count = -5;
    transfer::message_83(nullptr, 1, std::string(5000, 't'), &out, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(boxes(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, "IMsgBase err");
    server->join();
    EXPECT_TRUE(seen.all().empty());
}

TEST_F(OffersServices, AdminKindTwoSendsSixBytes) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(8)); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(9)); })});
    EXPECT_EQ(transfer::admin_kind(2), 0);
    EXPECT_EQ(transfer::admin_kind(2), -1);
    server->join();
    // The int 7 in four bytes, then the kind as a two-byte short. The answer 8 gave 0 and 9 gave
    // -1, neither with a box.
    EXPECT_EQ(seen.all()[0], (Bytes{0, 0, 0, 7, 0, 2}));
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(OffersServices, LongServerListTextIsCutTo127Bytes) {
    std::string long_text(200, 'x');
    start({attached(seen, 1,
                    [&](Conn& c) {
                        // The oversized text sits in the first of two entries, so the 13001 and
                        // the b that follow come out right only if the reader takes all 200 bytes
                        // off the frame and cuts just the stored copy.
                        c.send(Body{}.i32(2).i32(1).str(long_text).i32(13001).i32(2).str("b").i32(
                            13002));
                    }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(0)); })});
    // The first call runs on a connection the test attached and owns; the second passes nullptr
    // and is served over the next connection by the second script.
    auto conn = std::unique_ptr<WorkConnection>(new_attached_connection());
    ASSERT_TRUE(conn);
    qz_server_entry* out = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(transfer::list_servers(conn.get(), &out, &count));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::strlen(out[0].text), 127u);
    EXPECT_EQ(std::string(out[0].text), long_text.substr(0, 127));
    EXPECT_EQ(out[0].second, 13001);
    EXPECT_STREQ(out[1].text, "b");
    transfer::release_array(out);

    // An empty list: no array, count 0.
    out = reinterpret_cast<qz_server_entry*>(&count);
    ASSERT_TRUE(transfer::list_servers(nullptr, &out, &count));
    // out came in holding a non-null address, so null here means the call cleared it. message_83
    // differs: with a count of 0 it leaves the pointer as it was.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(OffersServices, KeyedMessageFrames) {
    start({attached(seen, 2, [](Conn& c) { c.send(Body{}.i32(0x50030)); }),
           attached(seen, 2, [](Conn& c) { c.send(Body{}.i32(0x50030)); }),
           attached(seen, 2, [](Conn& c) { c.send(Body{}.i32(0).str(platform::gbk("不行"))); })});
    EXPECT_TRUE(transfer::keyed_message(nullptr, 0x50030, {}));
    EXPECT_TRUE(transfer::keyed_message(nullptr, 0x50030, {{"zz", "1"}, {"abc", "0123456789"}}));
    EXPECT_FALSE(transfer::keyed_message(nullptr, 0x50030, {{"k", "v"}}));
    server->join();
    auto f = seen.all();
    // Each of the three calls sends two frames, the code and then the pair count with its pairs,
    // so the second call's pairs are at f[3]. With no pairs the second frame is still sent, as a
    // count of 0.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], bytes_of(Body{}.i32(0x50030)));
    EXPECT_EQ(f[1], bytes_of(Body{}.i32(0)));
    // Pairs go in key order, each value with its own length.
    EXPECT_EQ(f[3], bytes_of(Body{}.i32(2).str("abc").str("0123456789").str("zz").str("1")));
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, platform::gbk("不行"));
    EXPECT_EQ(prompts.boxes()[0].caption, "");
}

TEST_F(OffersServices, AdministrationRefusalShowsTheReasonUnderError) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(0x1000C).str("no")); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(11)); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(5).str("busy")); })});
    // 0x1000C and 5 come with a reason, so those calls give -1 and show it; 11 is what admin_pair
    // takes as success. Three calls therefore leave two boxes.
    EXPECT_EQ(transfer::admin_text("t"), -1);
    EXPECT_EQ(transfer::admin_pair(1, 2), 0);
    EXPECT_EQ(transfer::admin_mode(1, 3, 4), -1);
    server->join();
    auto b = prompts.boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].text, "no");
    EXPECT_EQ(b[0].caption, platform::gbk("错误"));
    EXPECT_EQ(b[0].icon, platform::Icon::error);
    EXPECT_EQ(b[1].text, "busy");
    EXPECT_EQ(seen.all()[2], bytes_of(Body{}.i32(3).i32(1).i32(3).i32(4)));
}

TEST_F(OffersServices, StatusRequestsAndTheGroupServerAddress) {
    start({attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(1).i32(0).i32(7).i32(0).i32(9)); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(3)); }),
           attached(seen, 1,
                    [](Conn& c) { c.send(Body{}.i32(14).str("127.0.0.1").i32(13100).i32(13101)); }),
           attached(seen, 1, [](Conn& c) { c.send(Body{}.i32(0).str("none")); })});
    int64_t a = -1, b = -1;
    // The status 1 is followed by two 64-bit numbers, each as two ints with the high half first:
    // 0, 7 gives 7 and 0, 9 gives 9.
    EXPECT_EQ(transfer::request_117(nullptr, &a, &b), 1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);
    a = b = -1;
    EXPECT_EQ(transfer::request_117(nullptr, &a, &b), 3);
    // The status 3 comes without numbers, so it is returned as it is and a keeps the -1 set before
    // the call.
    EXPECT_EQ(a, -1);
    auto g = transfer::group_server_address();
    EXPECT_EQ(g.address, "127.0.0.1");
    EXPECT_EQ(g.port, 13100);
    EXPECT_EQ(g.udp_port, 13101);
    try {
        // An answer starting with 0 instead of 14 is thrown with the server's code and text, and
        // no box is shown.
        transfer::group_server_address();
        ADD_FAILURE() << "a refusal throws";
    } catch (const QZException& e) {
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.text, "none");
    }
    EXPECT_TRUE(prompts.boxes().empty());
}

// A server that accepts the attach and then closes without answering.
TEST_F(OffersServices, VanishingServerGivesEachFailureValue) {
    auto vanish = [&](int frames) { return attached(seen, frames, nullptr); };
    // One script for each case below, in the same order. The 2s belong to 77 and 94, whose
    // requests are two frames long; a wrong number would end the script early or leave it waiting
    // for another frame.
    start({vanish(1), vanish(1), vanish(1), vanish(1), vanish(2), vanish(1), vanish(1), vanish(1),
           vanish(1), vanish(1), vanish(2)});
    int32_t id = 5;
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t failure;
        bool shown;
    } cases[] = {
        {"73",
         [&] {
             return transfer::register_sent_file(nullptr, "d", 1, 1, "n", "m", 1, "", 1, &id, 0);
         },
         transfer::offer_failed, false},
        {"74", [] { return transfer::message_74(nullptr, 1, 2); }, 0, false},
        {"75", [] { return transfer::set_received_file_state(nullptr, 1, 2); }, 0, false},
        {"76", [] { return transfer::message_76(nullptr, 1); }, 0, false},
        {"77",
         [] { return transfer::send_offer_message(nullptr, 1, "d", 1, "n", 2, "e", 2, 3, "f", 4); },
         0, true},
        {"78",
         [&] {
             return transfer::deliver_file_offer(nullptr, {2, "e", 2, "n"}, {1, "d", 1, "m"}, 1, 1,
                                                 "f", "m", 1, "", 1, &id, 0);
         },
         transfer::offer_failed, false},
        {"116", [] { return transfer::request_116(nullptr, "t", 1); }, -1, false},
        {"117", [] { return transfer::request_117(nullptr, nullptr, nullptr); }, -1, false},
        {"20", [] { return transfer::admin_text("t"); }, -1, false},
        {"21", [] { return transfer::admin_kind(1); }, -1, false},
        {"94", [] { return transfer::keyed_message(nullptr, 0x50030, {}) ? 1 : 0; }, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        size_t before = boxes();
        EXPECT_EQ(k.call(), k.failure);
        // A missing flat answer is a result, not an error; a broken stream is shown.
        EXPECT_EQ(boxes(), before + (k.shown ? 1 : 0));
    }
    // id was passed to 73 and 78; a failed call leaves the caller's value alone.
    EXPECT_EQ(id, 5);
}

TEST_F(OffersServices, UnreachableServerIsShownAndNothingIsSent) {
    // Every attach fails: the session's server is gone.
    start({});
    server->join();
    size_t before = boxes();
    // Starts at 7 so that the 0 below shows message_83 resets the count even when it cannot
    // connect.
    int32_t count = 7;
    int32_t* out = nullptr;
    EXPECT_EQ(transfer::register_sent_file(nullptr, "d", 1, 1, "n", "m", 1, "", 1, nullptr, 0),
              transfer::offer_failed);
    EXPECT_FALSE(transfer::set_received_file_state(nullptr, 1, 2));
    transfer::message_83(nullptr, 1, "x", &out, &count);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(transfer::request_118());
    EXPECT_EQ(transfer::server_statistics(nullptr), -1);
    EXPECT_EQ(boxes(), before + 4);
    // 112 shows nothing.
    EXPECT_FALSE(transfer::foreign_file_info(2, "m", 1));
    EXPECT_EQ(boxes(), before + 4);
}

}  // namespace
