/*
 * Tests the framing layer from single bytes up to whole streams: the 16-byte header, the one-shot
 * frame read, the flat field codecs and the buffered stream that splits messages into frames and
 * joins them again. Most socket tests run on one thread over a socket pair. Bytes are queued on
 * one end before the other reads them, so a payload has to fit the socket buffer. Several tests
 * capture what a writer sent and replay it into a second pair to check the reader against real
 * output.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "thrown_code.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

using namespace wsclient;

namespace {

// Two connected stream sockets; the test plays the peer on `peer`.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        close_peer();
        if (fd[0] >= 0) ::close(fd[0]);
    }
    void close_peer() {
        if (fd[1] >= 0) ::close(fd[1]);
        // The reset lets the destructor call this again without closing the descriptor twice.
        fd[1] = -1;
    }
    int ours() const { return fd[0]; }
    int peer() const { return fd[1]; }

    // Everything the peer can read right now.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        for (;;) {
            // MSG_DONTWAIT ends the loop once the queue is empty. A blocking read would hang,
            // because the writing end is still open.
            ssize_t n = ::recv(peer(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void peer_send(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(send_all(peer(), bytes.data(), bytes.size()));
    }
    int fd[2] = {-1, -1};
};

std::vector<uint8_t> header_bytes(uint32_t body_length, const char* magic = "QZMR",
                                  uint8_t version = 1, uint8_t header_length = 16) {
    // The defaults give a valid header, and a test spoils one field by passing it explicitly.
    // Flags, extra and tail keep the values of a fresh FrameHeader.
    FrameHeader h;
    std::memcpy(h.magic, magic, 4);
    h.version = version;
    h.header_length = header_length;
    h.body_length = body_length;
    std::vector<uint8_t> out(16);
    encode_header(h, out.data());
    return out;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
    auto out = header_bytes(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

using testsupport::code_of;

}  // namespace

TEST(FrameHeader, FreshHeaderIsTheSixteenWireBytes) {
    uint8_t out[16];
    encode_header(FrameHeader{}, out);
    const uint8_t want[16] = {'Q', 'Z', 'M', 'R', 1, 16, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(out, want, 16));
}

TEST(FrameHeader, DecodesEveryFieldAndChecksOnlyMagicVersionLength) {
    // Byte 0xA5 splits into the nibbles 0xA and 0x5, and 0xFE is read as signed, giving -2. The
    // length is big-endian, while the tail keeps its four bytes in wire order. Encoding the result
    // again must reproduce the input exactly.
    const uint8_t raw[16] = {'Q',  'Z',  'M',  'R',  1, 16, 0xA5, 0xFE,
                             0x01, 0x02, 0x03, 0x04, 1, 2,  3,    4};
    FrameHeader h = decode_header(raw);
    EXPECT_EQ(h.flags_hi, 0xA);
    EXPECT_EQ(h.flags_lo, 0x5);
    EXPECT_EQ(h.extra, -2);
    EXPECT_EQ(h.body_length, 0x01020304u);
    uint8_t tail[4];
    std::memcpy(tail, &h.tail, 4);
    EXPECT_EQ(tail[0], 1);
    EXPECT_EQ(tail[3], 4);
    EXPECT_TRUE(header_valid(h));
    uint8_t again[16];
    encode_header(h, again);
    EXPECT_EQ(0, std::memcmp(raw, again, 16));

    // decode_header() accepts bad input without complaint; rejecting it is left to header_valid(),
    // so a reader has to call both.
    for (auto bad : {decode_header(header_bytes(0, "QZMX").data()),
                     decode_header(header_bytes(0, "QZMR", 2).data()),
                     decode_header(header_bytes(0, "QZMR", 1, 15).data())})
        EXPECT_FALSE(header_valid(bad));
}

TEST(RecvFrame, ReturnsLengthZeroOrMinusOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        bool close_after;
        int want;
    };
    std::vector<uint8_t> eight(8, 'x');
    auto bad_magic = header_bytes(8, "ZZMR");
    bad_magic.insert(bad_magic.end(), eight.begin(), eight.end());
    auto cut = header_bytes(8);
    cut.insert(cut.end(), 3, 'x');
    // The result 0 is ambiguous: an empty body, a wrong magic and a peer that hangs up mid-frame
    // all give it. A body larger than the buffer is told apart by -1.
    Case cases[] = {
        {"exactly capacity", frame(eight), false, 8},
        {"one over capacity", frame(std::vector<uint8_t>(9, 'x')), false, -1},
        {"empty body", frame({}), false, 0},
        {"wrong magic", bad_magic, false, 0},
        {"header cut short", {'Q', 'Z', 'M'}, true, 0},
        {"body cut short", cut, true, 0},
    };
    for (const auto& c : cases) {
        SocketPair s;
        s.peer_send(c.wire);
        // Bytes already queued stay readable after the close, and then the stream ends. Without
        // the close the reader would wait for the missing part.
        if (c.close_after) s.close_peer();
        uint8_t buf[8];
        EXPECT_EQ(recv_frame(s.ours(), buf, sizeof buf), c.want) << c.name;
    }
}

TEST(FlatCodecs, ChainBigEndianFields) {
    uint8_t buf[64];
    size_t n = 0;
    // Each codec returns the number of bytes it used, which is what moves the offset on. The
    // fields take 4 + 2 + (4 + 3) + 8 = 21 bytes.
    n += put_int32(buf + n, 0x40001);
    n += put_int16(buf + n, -2);
    n += put_string(buf + n, "abc");
    n += put_int64(buf + n, 0x0102030405060708LL);
    const uint8_t want[] = {0,   4,   0, 1, 0xFF, 0xFE, 0, 0, 0, 3, 'a',
                            'b', 'c', 1, 2, 3,    4,    5, 6, 7, 8};
    ASSERT_EQ(n, sizeof want);
    EXPECT_EQ(0, std::memcmp(buf, want, n));

    int32_t i;
    int16_t s;
    int64_t l;
    std::string str;
    size_t m = 0;
    m += get_int32(buf + m, i);
    m += get_int16(buf + m, s);
    m += get_string(buf + m, str);
    m += get_int64(buf + m, l);
    EXPECT_EQ(m, n);
    EXPECT_EQ(i, 0x40001);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(str, "abc");
    EXPECT_EQ(l, 0x0102030405060708LL);
}

TEST(BodyReader, RefusesToReadPastTheBody) {
    const uint8_t body[] = {0, 0, 0, 7, 'a', 'b'};  // announces 7 bytes, holds 2
    BodyReader r(body, sizeof body);
    try {
        r.string();
        FAIL();
    } catch (const QZException& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.text, "IMsgBase err");
    }
    // Reads as a length of -5, which must be refused before it can be taken for a huge unsigned
    // size.
    const uint8_t negative[] = {0xFF, 0xFF, 0xFF, 0xFB};
    EXPECT_EQ(code_of([&] { BodyReader(negative, 4).string(); }), -1);
    EXPECT_EQ(code_of([&] { BodyReader(body, 3).int32(); }), -1);
    // Reading exactly to the end is allowed and leaves nothing remaining.
    BodyReader ok(body, 4);
    EXPECT_EQ(ok.int32(), 7);
    EXPECT_EQ(ok.remaining(), 0u);
}

TEST(FrameStream, FillingTheBufferSendsNothingUntilTheNextByte) {
    SocketPair s;
    std::vector<uint8_t> sent;
    {
        FrameStream out(s.ours(), 8);
        // Eight bytes fill the buffer exactly, yet nothing goes out. The frame is sent when a
        // ninth byte needs room, so a message that just fits is not marked as continued.
        out.write_bytes("12345678", 8);
        EXPECT_TRUE(s.drain().empty());
        EXPECT_FALSE(out.continued());
        out.write_byte('9');
        EXPECT_TRUE(out.continued());
        sent = s.drain();
        ASSERT_EQ(sent.size(), 16u + 8u);
        EXPECT_EQ(decode_header(sent.data()).body_length, 8u);
        EXPECT_EQ(std::string(sent.begin() + 16, sent.end()), "12345678");
        // An explicit flush ends the message: it sends the held '9' and clears the continued state
        // that the automatic flush had set.
        out.flush();
        EXPECT_FALSE(out.continued());
    }
    // The explicit flush means no abort marker on destruction: just the one-byte frame.
    sent = s.drain();
    ASSERT_EQ(sent.size(), 17u);
    EXPECT_EQ(decode_header(sent.data()).body_length, 1u);
}

TEST(FrameStream, DestroyingAContinuedMessageSendsTheAbortMarker) {
    SocketPair s;
    {
        FrameStream out(s.ours(), 4);
        out.write_bytes("abcdefg", 7);  // one automatic flush, three bytes held
    }
    auto sent = s.drain();
    // The first frame is 16 + 4 = 20 bytes. The three held bytes are dropped, and a bare 16-byte
    // header carrying the marker takes their place, so the receiver learns that the message will
    // not be completed.
    ASSERT_EQ(sent.size(), 20u + 16u);
    EXPECT_EQ(decode_header(sent.data() + 20).body_length, frame_abort_marker);

    SocketPair back;
    back.peer_send(sent);
    FrameStream in(back.ours(), 4);
    // The data sent before the abort is still delivered: "abcd" read as an int is 0x61626364. The
    // exception comes with the next read.
    EXPECT_EQ(in.read_int32(), 0x61626364);
    EXPECT_THROW(in.read_byte(), StreamAborted);
}

TEST(FrameStream, LargeWritesSplitIntoFullFramesAndReadBackWhole) {
    SocketPair s;
    std::string payload(10000, '\0');
    // Values that change with the index expose bytes shifted at a frame boundary.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    {
        FrameStream out(s.ours(), 4096);
        out.write_int32(1);
        out.write_string(payload);
        out.write_int64(-5);
        out.flush();
    }
    auto sent = s.drain();
    // 4 + 4 + 10000 + 8 bytes in frames of 4096, 4096 and 1824.
    ASSERT_EQ(sent.size(), 3 * 16 + 10016u);
    EXPECT_EQ(decode_header(sent.data()).body_length, 4096u);
    EXPECT_EQ(decode_header(sent.data() + 16 + 4096).body_length, 4096u);
    EXPECT_EQ(decode_header(sent.data() + 32 + 8192).body_length, 1824u);

    SocketPair back;
    back.peer_send(sent);
    FrameStream in(back.ours(), 4096);
    EXPECT_EQ(in.read_int32(), 1);
    EXPECT_EQ(in.read_string(), payload);
    EXPECT_EQ(in.read_int64(), -5);
}

TEST(FrameStream, StringStraddlingTwoFramesReadsWhole) {
    SocketPair s;
    auto a = frame({0, 0, 0, 6, 'h', 'e'});
    // The two zeros after "!" are a separate 16-bit field. Reading it shows that the string
    // stopped at the right place in the second frame.
    auto b = frame({'l', 'l', 'o', '!', 0, 0});
    a.insert(a.end(), b.begin(), b.end());
    s.peer_send(a);
    FrameStream in(s.ours(), 16);
    EXPECT_EQ(in.read_string(), "hello!");
    EXPECT_EQ(in.read_int16(), 0);
}

TEST(FrameStream, BadInputFailsWithItsCode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        bool close_after;
        int want;
    };
    std::vector<uint8_t> garbage(16, 'x');
    auto cut = header_bytes(8);
    cut.insert(cut.end(), {1, 2});
    // Code 2 covers broken framing and lost connections; code 1 is for a well-formed frame with
    // impossible content. The oversized rows send a header alone on an open socket, so they must
    // fail on the announced length without waiting for a body. With a buffer of 16, a length of 17
    // is the first one refused.
    Case cases[] = {
        {"wrong magic", header_bytes(4, "QZMX"), false, 2},
        {"wrong version", header_bytes(4, "QZMR", 9), false, 2},
        {"wrong header length", header_bytes(4, "QZMR", 1, 20), false, 2},
        {"garbage", garbage, false, 2},
        {"body longer than the buffer", header_bytes(17), false, 2},
        {"length 0xFFFFFFFE", header_bytes(0xFFFFFFFE), false, 2},
        {"peer closes mid-frame", cut, true, 2},
        {"peer closes before any frame", {}, true, 2},
        {"negative string length", frame({0xFF, 0xFF, 0xFF, 0xFB}), false, 1},
    };
    for (const auto& c : cases) {
        SocketPair s;
        if (!c.wire.empty()) s.peer_send(c.wire);
        if (c.close_after) s.close_peer();
        FrameStream in(s.ours(), 16);
        EXPECT_EQ(code_of([&] { in.read_string(); }), c.want) << c.name;
    }
}

TEST(FrameStream, AbortMarkerIsNotAnApplicationError) {
    SocketPair s;
    // The marker is a header with no body behind it, so the reader must recognise the length
    // before it tries to fetch or reject a body.
    s.peer_send(header_bytes(frame_abort_marker));
    FrameStream in(s.ours(), 16);
    try {
        in.read_int32();
        FAIL() << "no exception";
    } catch (const StreamAborted& a) {
        EXPECT_EQ(a.value, 1);
    } catch (const QZException&) {
        FAIL() << "QZException instead of StreamAborted";
    }
}

TEST(FrameStream, SendingToAClosedPeerFailsWithoutSignal) {
    SocketPair s;
    s.close_peer();
    FrameStream out(s.ours(), 16);
    // Four bytes fit the buffer of 16, so this write touches no socket and the failure appears at
    // the flush. A SIGPIPE there would end the whole test process.
    out.write_int32(1);
    EXPECT_EQ(code_of([&] { out.flush(); }), 2);
    // A stream with no buffer could not hold a single byte, so the constructor refuses size 0 with
    // code 1.
    EXPECT_EQ(code_of([] { FrameStream(0, 0); }), 1);
}
