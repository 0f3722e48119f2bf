// The message catalogue: wire forms of the shapes, the size checks, the poll reply and the
// two list replies, with bodies cut short and corrupted.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <memory>

#include "platform/text.h"
#include "scripted_peer.h"
#include "thrown_code.h"
#include "wsclient/errors.h"
#include "wsclient/messages.h"
#include "wsclient/server_list.h"

using namespace wsclient;
using peer::Body;
using peer::Bytes;

namespace {

using testsupport::code_of;

// Checks how wsclient messages turn into bytes and back, and how replies are read from a socket.
// Sample objects and hand-written bytes meet in shape_cases, whose list drives the encode, decode
// and short-buffer tests, so a shape added there is covered by all three. The poll, lookup, chat
// and list tests write the server's frames into one end of a socket pair and then run the client
// code on the other, all in one thread. The replies must therefore be written, and for a cut reply
// the end closed, before the client reads, or the read would wait for ever.
ChatMessage sample_chat() {
    ChatMessage m;
    m.to_server_id = 2;
    m.to_division = "110000";
    m.to_user_id = 20;
    m.from_server_id = 1;
    m.from_division = "110101";
    m.from_user_id = 10;
    m.from_user_name = platform::gbk("李四");
    m.content = "hi";
    m.time = 1700000000;
    m.extra = -1;
    return m;
}
// A string travels as a four-byte length and its bytes, so these fields take 58 bytes: 24 for the
// six int32 and 10, 10, 8 and 6 for the strings. With the four-byte code in front that makes the
// 62 which shape_cases expects from max_size().
Bytes chat_fields() {
    return Body{}
        .i32(2)
        .str("110000")
        .i32(20)
        .i32(1)
        .str("110101")
        .i32(10)
        .str(platform::gbk("李四"))
        .str("hi")
        .i32(1700000000)
        .i32(-1)
        .b;
}

NewFileNotice sample_file() {
    NewFileNotice m;
    m.to_server_id = 2, m.to_division = "110000", m.to_user_id = 20, m.text1 = "t1";
    m.from_server_id = 1, m.from_division = "110101", m.from_user_id = 10, m.from_user_name = "ls";
    m.value1 = 11, m.value2 = 12, m.file_name = "a.txt", m.text2 = "", m.file_size = 1536;
    m.remark = "r", m.time = 1700000001, m.value3 = 13, m.send_msg_id = 77, m.value4 = 14;
    m.value5 = 15;
    return m;
}
// The int32 values all differ from each other, and so do the strings, so two fields of one kind
// written in swapped order cannot pass. The empty text2 still takes its four length bytes.
Bytes file_fields() {
    return Body{}
        .i32(2)
        .str("110000")
        .i32(20)
        .str("t1")
        .i32(1)
        .str("110101")
        .i32(10)
        .str("ls")
        .i32(11)
        .i32(12)
        .str("a.txt")
        .str("")
        .i32(1536)
        .str("r")
        .i32(1700000001)
        .i32(13)
        .i32(77)
        .i32(14)
        .i32(15)
        .b;
}

PresenceNotice sample_presence() {
    PresenceNotice m;
    m.server_id = 3, m.division = "110000", m.user_id = 9, m.state = 1;
    return m;
}

// Hides the message class behind IMsgBase so that one loop can run over all shapes. The members
// are functions and not objects because each test needs a message of its own to fill or encode.
struct ShapeCase {
    const char* name;
    std::function<std::unique_ptr<IMsgBase>()> sample;
    std::function<std::unique_ptr<IMsgBase>()> fresh;
    std::function<bool(const IMsgBase&, const IMsgBase&)> equal;
    Bytes wire;  // code and fields
    int max_size;
};

// The expected bytes start with the type the sample holds, so a class used for several codes must
// have its type set before it gets here. A shape that passes no max_size is expected to report
// 4096.
template <class M>
ShapeCase shape_case(const char* name, M sample, const Bytes& fields, int max_size = 4096) {
    Body wire;
    wire.i32(sample.type).raw(fields);
    return {name,
            [sample] { return std::make_unique<M>(sample); },
            [type = sample.type] {
                // decode() is handed the bytes after the code and cannot learn the type from them.
                // It is set here, so that a decoded message can equal a sample that carries the
                // type.
                auto m = std::make_unique<M>();
                m->type = type;
                return m;
            },
            [](const IMsgBase& a, const IMsgBase& b) {
                // A message of another class gives a null pointer here and counts as unequal.
                auto pa = dynamic_cast<const M*>(&a);
                auto pb = dynamic_cast<const M*>(&b);
                return pa && pb && *pa == *pb;
            },
            wire.b,
            max_size};
}

std::vector<ShapeCase> shape_cases() {
    TaggedPair t(msg::received_file_state);
    t.a = 5, t.b = -6;
    OneValue o;
    o.value = 0x01020304;
    SentFileRecord w;
    w.text1 = "a", w.number1 = 1, w.number2 = 2, w.text2 = "bb", w.text3 = "", w.number3 = 3;
    w.text4 = "dddd", w.number4 = 4, w.number5 = 5, w.number6 = 6, w.number7 = 7;
    FileOffer offer;
    // Only the FileNotice part is assigned, which lets the offer share the sample and the expected
    // bytes of the new-file notice. The type is set after it, so that nothing the assignment
    // copies can replace deliver_file_offer.
    static_cast<FileNotice&>(offer) = sample_file();
    offer.type = msg::deliver_file_offer;
    return {
        shape_case("T", t, Body{}.i32(5).i32(-6).b),
        shape_case("O", o, Body{}.i32(0x01020304).b),
        shape_case("P", sample_presence(), Body{}.i32(3).str("110000").i32(9).i32(1).b),
        shape_case("M", sample_chat(), chat_fields(), 62),
        shape_case("F new file", sample_file(), file_fields()),
        shape_case("F offer", offer, file_fields()),
        shape_case("W", w,
                   Body{}
                       .str("a")
                       .i32(1)
                       .i32(2)
                       .str("bb")
                       .str("")
                       .i32(3)
                       .str("dddd")
                       .i32(4)
                       .i32(5)
                       .i32(6)
                       .i32(7)
                       .b),
    };
}

TEST(WsclientShapes, EncodeWritesCodeThenFieldsInOrder) {
    for (const auto& k : shape_cases()) {
        SCOPED_TRACE(k.name);
        auto m = k.sample();
        EXPECT_EQ(m->max_size(), k.max_size);
        // The buffer has eight bytes to spare, so encode() must return the bytes it wrote and not
        // the room it was given.
        Bytes out(k.wire.size() + 8, 0xCC);
        EXPECT_EQ(m->encode(out.data(), static_cast<int>(out.size())),
                  static_cast<int>(k.wire.size()));
        out.resize(k.wire.size());
        EXPECT_EQ(out, k.wire);
    }
}

TEST(WsclientShapes, DecodeReadsTheFieldsAfterTheCode) {
    for (const auto& k : shape_cases()) {
        SCOPED_TRACE(k.name);
        auto m = k.fresh();
        int body = static_cast<int>(k.wire.size()) - 4;
        Bytes longer = k.wire;
        longer.insert(longer.end(), {1, 2, 3});
        EXPECT_EQ(m->decode(longer.data() + 4, body + 3), body);  // trailing bytes stay unread
        EXPECT_TRUE(k.equal(*m, *k.sample()));
    }
}

// Both directions check the size before touching their target. A failed decode leaves the message
// equal to a fresh one, with no leading fields filled in, and a failed encode leaves the 0xCC
// filling as it was.
TEST(WsclientShapes, OneByteShortThrowsBeforeAnythingMoves) {
    for (const auto& k : shape_cases()) {
        SCOPED_TRACE(k.name);
        auto m = k.fresh();
        std::string text;
        int body = static_cast<int>(k.wire.size()) - 4;
        EXPECT_EQ(code_of([&] { m->decode(k.wire.data() + 4, body - 1); }, &text), -1);
        EXPECT_EQ(text, "IMsgBase err");
        EXPECT_TRUE(k.equal(*m, *k.fresh()));

        Bytes out(k.wire.size(), 0xCC);
        EXPECT_EQ(
            code_of([&] { k.sample()->encode(out.data(), static_cast<int>(out.size()) - 1); }), -1);
        EXPECT_EQ(out, Bytes(k.wire.size(), 0xCC));
    }
}

TEST(WsclientShapes, StringLengthsThatLieAreRefused) {
    // Presence: a division length beyond the body, and a negative one.
    for (int32_t length : {1000, 11, -1, INT32_MIN}) {
        SCOPED_TRACE(length);
        // The body is 19 bytes, of which 11 follow the length. A length of 1000 runs past the end;
        // 11 fits exactly but swallows both int32 after the division, so the failure comes from
        // the fields behind the string. Neither may leave server_id changed.
        Bytes body = Body{}.i32(3).i32(length).raw({'1', '1', '0'}).i32(9).i32(1).b;
        PresenceNotice m;
        EXPECT_EQ(code_of([&] { m.decode(body.data(), static_cast<int>(body.size())); }), -1);
        EXPECT_EQ(m, PresenceNotice{});
    }
}

// 44 is the floor for a chat message: 4 for the code, 24 for six int32 and 16 for the lengths of
// four empty strings. Without the code 40 bytes remain, so 39 must fail and 40 must be read whole.
TEST(WsclientShapes, EmptyChatMessageIsFortyFourBytes) {
    ChatMessage m;
    EXPECT_EQ(m.max_size(), 44);
    uint8_t out[44];
    EXPECT_EQ(m.encode(out, 44), 44);
    ChatMessage back;
    EXPECT_EQ(code_of([&] { back.decode(out + 4, 39); }), -1);
    EXPECT_EQ(back.decode(out + 4, 40), 40);
}

// The client side of a socket pair; the test writes the server's frames on the other.
struct Wire {
    Wire() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Wire() {
        ::close(fd[0]);
        hang_up();
    }
    void send(const Bytes& body) {
        send_frame(fd[1], body.data(), static_cast<uint32_t>(body.size()));
    }
    // Bytes already sent stay readable for the client, which meets the end of the stream only
    // after them. Setting the descriptor to -1 makes a second call, such as the one from the
    // destructor, do nothing instead of closing a number that may have been reused.
    void hang_up() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    // Reads without waiting, so the loop ends once the socket is drained. The client call must
    // have returned before, and hang_up() must not have been called, since this reads from the
    // same end.
    Bytes sent() {
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::recv(fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    int fd[2] = {-1, -1};
};

// Header fields other than the length keep the defaults of FrameHeader, so a comparison with
// sent() also checks the headers the client wrote.
Bytes framed(const Bytes& body) {
    FrameHeader h;
    h.body_length = static_cast<uint32_t>(body.size());
    Bytes out(16);
    encode_header(h, out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct PollCase {
    const char* name;
    std::vector<Bytes> frames;  // then the server hangs up
    // Compared only when code is 0; failing cases leave it empty.
    Notice want;
    int code = 0;  // the exception instead of a reply
};

TEST(WsclientPoll, RequestIsOneFrameOfDivisionAndUser) {
    Wire w;
    FrameStream s(w.fd[0], 4096);
    send_poll(s, "110000", 42);
    EXPECT_EQ(w.sent(), framed(Body{}.i32(0x40001).str("110000").i32(42).b));
}

TEST(WsclientPoll, ReplyCarriesAtMostOneNotice) {
    auto head = [](int32_t code) { return Body{}.i32(1).i32(1700000000).i32(code); };
    Bytes file = file_fields();
    file.pop_back();
    Bytes chat = head(msg::chat_message).raw(chat_fields()).b;
    TaggedPair t(msg::files_changed_2);
    t.a = 1, t.b = 2;
    OneValue o;
    o.value = 3;
    // The cases show which notices may run on into a further frame. The chat of 70 bytes is read
    // across a split at byte 30, and the same first part followed by a hang-up is a broken
    // connection. A presence or new-file notice must fit its own frame, so a shortage there gives
    // -1 although the server has hung up as well.
    const PollCase cases[] = {
        {"nothing waiting", {Body{}.i32(0).i32(1700000000).b}, std::monostate{}},
        {"chat across two frames",
         {Bytes(chat.begin(), chat.begin() + 30), Bytes(chat.begin() + 30, chat.end())},
         sample_chat()},
        {"presence", {head(msg::presence).i32(3).str("110000").i32(9).i32(1).b}, sample_presence()},
        {"files changed", {head(msg::files_changed).i32(3).b}, o},
        {"files changed, second form", {head(msg::files_changed_2).i32(1).i32(2).b}, t},
        {"new file", {head(msg::new_file).raw(file_fields()).b}, sample_file()},
        {"logged in elsewhere",
         {head(msg::logged_in_elsewhere).str("10.1.2.3").b},
         LoggedInElsewhere{"10.1.2.3"}},
        {"forced logout", {head(msg::forced_logout).b}, ForcedLogout{}},
        {"unknown code", {head(0x12345).i32(1).b}, UnknownNotice{0x12345}},
        {"presence longer than its frame", {head(msg::presence).i32(3).i32(1000).b}, {}, -1},
        {"new file one byte short", {head(msg::new_file).raw(file).b}, {}, -1},
        {"chat cut by a hang-up",
         {Bytes(chat.begin(), chat.begin() + 30)},
         {},
         err_connection_broken},
        {"chat with a negative length",
         {head(msg::chat_message).i32(2).i32(-4).b},
         {},
         err_unknown},
        {"no reply", {}, {}, err_connection_broken},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Wire w;
        for (const auto& f : k.frames) w.send(f);
        // The next poll's reply must be read from its own frame, whatever the notice was.
        if (!k.code) w.send(Body{}.i32(0).i32(1700000001).b);
        w.hang_up();
        FrameStream s(w.fd[0], 4096);
        PollReply r;
        EXPECT_EQ(code_of([&] { r = read_poll_reply(s); }), k.code);
        if (k.code) continue;
        EXPECT_EQ(r.server_time, 1700000000);
        // Index 0 is the monostate of an empty poll. A notice with an unknown code still counts as
        // one.
        EXPECT_EQ(r.count, k.want.index() == 0 ? 0 : 1);
        EXPECT_TRUE(r.notice == k.want);
        PollReply next = read_poll_reply(s);
        EXPECT_EQ(next.count, 0);
        EXPECT_EQ(next.server_time, 1700000001);
    }
}

// The reply repeats the id that was asked for. With echo 8 for a request of 7 the lookup returns
// false and leaves the caller's address as it was, which the "none" put in beforehand shows.
TEST(WsclientLookup, EchoOfAnotherIdIsNoAddress) {
    for (int32_t echo : {7, 8}) {
        SCOPED_TRACE(echo);
        Wire w;
        w.send(Body{}.i32(echo).str("127.0.0.2").i16(-2).i32(5).b);
        FrameStream s(w.fd[0], 4096);
        ServerAddress a;
        a.ip = "none";
        EXPECT_EQ(server_lookup(s, 7, a), echo == 7);
        EXPECT_EQ(a.ip, echo == 7 ? "127.0.0.2" : "none");
        if (echo == 7) {
            // The port is sent as a signed 16-bit -2 and must be read unsigned: 65536 - 2 = 65534.
            EXPECT_EQ(a.port, 65534);
        }
        // Code and id go out in frames of their own.
        Bytes want = framed(Body{}.i32(0x5000A).b), id = framed(Body{}.i32(7).b);
        want.insert(want.end(), id.begin(), id.end());
        EXPECT_EQ(w.sent(), want);
    }
}

TEST(WsclientChat, SendingTakesTheServerTime) {
    Wire w;
    w.send(Body{}.i32(1).i32(1234).b);
    FrameStream s(w.fd[0], 4096);
    ChatMessage m = sample_chat();
    m.time = 0;
    EXPECT_EQ(send_chat_message(s, m), 1);
    EXPECT_EQ(m.time, 1234);
    Bytes want = framed(Body{}.i32(msg::chat_message).b);
    // A second sample is needed for the expected bytes: the message went out with time 0, but by
    // now m holds the 1234 from the reply.
    ChatMessage zero = sample_chat();
    zero.time = 0;
    Bytes fields(static_cast<size_t>(zero.max_size()));
    zero.encode(fields.data(), zero.max_size());
    // encode() puts the code in front of the fields, while the sender gives the code a frame of
    // its own, so the first four bytes are dropped here.
    Bytes second = framed(Bytes(fields.begin() + 4, fields.end()));
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(w.sent(), want);
}

// Each body is read by the same list function from two sources. A flat body ends where its bytes
// end, so a shortage is -1; a stream looks for a further frame, so the same shortage becomes a
// broken connection when the server hangs up.
struct ListCase {
    const char* name;
    Bytes body;
    size_t entries;   // when it reads
    int flat_code;    // from one body
    int stream_code;  // through a stream that then hangs up
};

Bytes one_server() {
    return Body{}.i32(1).str("one").str("127.0.0.1").str("").i16(13001).i16(0).b;
}

TEST(WsclientLists, DirectoryReply) {
    // A negative count is refused alike by both sources, before any record is read. A negative
    // name length differs: -1 from the flat body, err_unknown from the stream. The two servers
    // share one id and still make two entries.
    const ListCase cases[] = {
        {"two servers", Body{}.i32(2).raw(one_server()).raw(one_server()).b, 2, 0, 0},
        {"none", Body{}.i32(0).b, 0, 0, 0},
        {"negative count", Body{}.i32(-1).b, 0, err_unknown, err_unknown},
        {"count beyond the records", Body{}.i32(3).raw(one_server()).b, 0, -1,
         err_connection_broken},
        {"name length beyond the body", Body{}.i32(1).i32(1).i32(0x7FFFFFFF).b, 0, -1,
         err_connection_broken},
        {"negative name length", Body{}.i32(1).i32(1).i32(-2).b, 0, -1, err_unknown},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        BodyReader flat(k.body.data(), k.body.size());
        std::vector<DirectoryEntry> got;
        EXPECT_EQ(code_of([&] { got = read_directory_list(flat); }), k.flat_code);
        if (!k.flat_code) {
            EXPECT_EQ(got.size(), k.entries);
        }

        Wire w;
        w.send(k.body);
        w.hang_up();
        FrameStream s(w.fd[0], 4096);
        EXPECT_EQ(code_of([&] { got = read_directory_list(s); }), k.stream_code);
        if (!k.stream_code) {
            EXPECT_EQ(got.size(), k.entries);
        }
    }
}

TEST(WsclientLists, DivisionReply) {
    // The leading byte 1 announces an entry, and any other value ends the list, as the case with 7
    // shows. There is no count, so a list that stops without an end byte is an error even when its
    // last entry is whole.
    Bytes entry = Body{}.byte(1).str("110000").str("city").b;
    const ListCase cases[] = {
        {"ended by 0", Body{}.raw(entry).raw(entry).byte(0).b, 2, 0, 0},
        {"ended by any other byte", Body{}.raw(entry).byte(7).b, 1, 0, 0},
        {"empty list", Body{}.byte(0).b, 0, 0, 0},
        {"no end", Body{}.raw(entry).b, 0, -1, err_connection_broken},
        {"code longer than the body", Body{}.byte(1).i32(50).b, 0, -1, err_connection_broken},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        BodyReader flat(k.body.data(), k.body.size());
        std::vector<DivisionEntry> got;
        EXPECT_EQ(code_of([&] { got = read_division_list(flat); }), k.flat_code);
        if (!k.flat_code) {
            EXPECT_EQ(got.size(), k.entries);
        }

        Wire w;
        w.send(k.body);
        w.hang_up();
        FrameStream s(w.fd[0], 4096);
        EXPECT_EQ(code_of([&] { got = read_division_list(s); }), k.stream_code);
        if (!k.stream_code) {
            EXPECT_EQ(got.size(), k.entries);
        }
    }
}

}  // namespace
