/*
 * Checks the memory buffers and the socket buffers that cut a byte stream into packets, each led
 * by a four-byte big-endian length. Tests look at the raw bytes on one end of a socket pair while
 * the buffer works on the other, so the wire format is checked independently of the matching
 * reader or writer. The rest covers how a bad length, an early close, a failed receive, a time-out
 * and a closed peer are told apart by exception type and text.
 */
#include "qzrt/streams.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>

#include "helpers.h"
#include "qzrt/errors.h"
#include "qzrt/sockets.h"

using namespace qzrt;
using namespace qzrt_test;

namespace {
// The length is written as given and not derived from the payload, so a test can announce more
// than it sends: packet(10, {1, 2, 3}) is a packet cut short.
bytes packet(std::int32_t length, const bytes& payload) {
    // The unsigned form makes the shifts well defined for negative lengths; -1 goes out as ff ff
    // ff ff.
    const auto u = static_cast<std::uint32_t>(length);
    bytes out = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                 static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
bytes counting(std::size_t n) {
    bytes b(n);
    // The product is cut to one byte, so index 37 gives 259 - 256 = 3.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}
}  // namespace

TEST(QzrtMemoryBuffers, ShortReadAndWriteMoveNothing) {
    const std::uint8_t three[3] = {1, 2, 3};
    CInStreamBuf in(three, 3);
    std::uint8_t out[4] = {};
    try {
        in.read(out, 4);
        ADD_FAILURE();
    } catch (const std::underflow_error& e) {
        EXPECT_STREQ(e.what(), "CInStreamBuf.read");
    }
    // The refused read of 4 must not have used up the 3 bytes present, so this one still starts at
    // the first.
    in.read(out, 3);
    EXPECT_EQ(bytes(out, out + 3), bytes({1, 2, 3}));

    std::uint8_t block[4] = {};
    COutStreamBuf o(block, 4);
    o.write("ab", 2);
    try {
        o.write("cde", 3);
        ADD_FAILURE();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "COutStreamBuf.write");
    }
    // The refused write leaves no partial data: the size stays at 2 and the next byte is still
    // zero.
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(block[2], 0);
    o.reset();
    EXPECT_EQ(o.size(), 0u);
}

TEST(QzrtSocketBuffers, LargeWriteLeavesAsFullPacketsThenTheRest) {
    socket_pair p;
    const bytes data = counting(20000);
    COutSockStreamBuf out(p.a, 8192);
    out.write(data.data(), data.size());
    out.flush();
    bytes received;
    // 20000 bytes through a capacity of 8192 make two full packets and a rest of 20000 - 16384 =
    // 3616, which leaves with flush.
    for (std::size_t expected : {8192u, 8192u, 3616u}) {
        bytes h = recv_exact(p.b, 4);
        const std::size_t l = (std::size_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        ASSERT_EQ(l, expected);
        bytes body = recv_exact(p.b, l);
        received.insert(received.end(), body.begin(), body.end());
    }
    EXPECT_EQ(received, data);
}

TEST(QzrtSocketBuffers, EmptyFlushSendsZeroLengthPacket) {
    socket_pair p;
    COutSockStreamBuf out(p.a, 8192);
    out.flush();
    EXPECT_EQ(recv_exact(p.b, 4), hex("00000000"));
}

TEST(QzrtSocketBuffers, ReadSpansPacketsAndSkipsEmptyOnes) {
    socket_pair p;
    bytes wire = packet(3, {1, 2, 3});
    for (const bytes& b : {packet(0, {}), packet(7, {4, 5, 6, 7, 8, 9, 10})})
        wire.insert(wire.end(), b.begin(), b.end());
    send_all(p.a, wire);
    CInSockStreamBuf in(p.b, 8192);
    std::uint8_t got[10];
    // One read of 10 takes 3 bytes from the first packet, passes over the empty one and takes 7
    // from the last.
    in.read(got, 10);
    EXPECT_EQ(bytes(got, got + 10), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(QzrtSocketBuffers, PacketLengthIsBoundedByCapacity) {
    // A length equal to the capacity is still accepted, one more is not, and negative values must
    // not slip through as small or huge numbers.
    struct {
        std::int32_t length;
        bool accepted;
    } cases[] = {{8192, true}, {8193, false}, {-1, false}, {INT32_MIN, false}};
    for (const auto& c : cases) {
        socket_pair p;
        send_all(p.a, packet(c.length, c.accepted ? counting(8192) : bytes{}));
        CInSockStreamBuf in(p.b, 8192);
        bytes got(8192);
        if (c.accepted) {
            in.read(got.data(), got.size());
            EXPECT_EQ(got, counting(8192));
            continue;
        }
        try {
            // Asking for a single byte is enough to make the buffer read and judge the packet
            // length.
            in.read(got.data(), 1);
            ADD_FAILURE() << c.length;
        } catch (const io_error& e) {
            EXPECT_STREQ(e.what(), "INVALID_PKG_HEADER") << c.length;
        }
    }
}

TEST(QzrtSocketBuffers, PeerClosingMidPacketIsEof) {
    // The peer closes before the length, in the middle of it, and in the middle of the body; the
    // three must look the same to the reader.
    for (const bytes& sent : {bytes{}, hex("0000"), packet(10, {1, 2, 3})}) {
        socket_pair p;
        send_all(p.a, sent);
        ::close(p.a);
        // The number is closed and may be given out again by the system, so the pair must not keep
        // it.
        p.a = -1;
        CInSockStreamBuf in(p.b, 8192);
        std::uint8_t got[10];
        try {
            in.read(got, 10);
            ADD_FAILURE();
        } catch (const eof_error& e) {
            EXPECT_STREQ(e.what(), "EOF");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "wrong exception: " << e.what();
        }
    }
}

TEST(QzrtSocketBuffers, ReceiveFailuresAndTimeouts) {
    // A failed receive becomes "recvdata"...
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // A pipe end is a valid descriptor but no socket, so receiving from it fails at once with an
    // error rather than an end of data.
    CInSockStreamBuf not_a_socket(pipe_fds[0], 8192);
    std::uint8_t b[4];
    try {
        not_a_socket.read(b, 4);
        ADD_FAILURE();
    } catch (const eof_error&) {
        ADD_FAILURE() << "reported as eof";
    } catch (const io_error& e) {
        EXPECT_STREQ(e.what(), "recvdata");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // ...while the receive time-out passes unchanged.
    socket_pair p;
    // The CSocket borrows the handle just to set its time-out; detach gives it back, as the
    // destructor would otherwise close the end that the buffer reads next.
    CSocket s(p.b);
    s.setrecvtimeo(200);
    s.detach();
    CInSockStreamBuf in(p.b, 8192);
    try {
        in.read(b, 4);
        ADD_FAILURE();
    } catch (const timeout_error& e) {
        EXPECT_STREQ(e.what(), "IInStreamBuf.readn");
    }
}

TEST(QzrtSocketBuffers, SendToClosedPeerThrowsInsteadOfKillingTheProcess) {
    socket_pair p;
    p.close_b();
    COutSockStreamBuf out(p.a, 16);
    // One byte in a buffer of 16 stays there until flush, so the failing send happens inside the
    // try block.
    out.write("x", 1);
    try {
        out.flush();
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "IOutStreamBuf.writen.write");
        // Writing to a closed peer normally raises SIGPIPE, which would end the test process;
        // getting EPIPE as an error shows that the signal was suppressed.
        EXPECT_EQ(e.error_number(), EPIPE);
    }
}
