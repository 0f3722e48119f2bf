#include "qzrt/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "platform/stop_scope.h"
#include "qzrt/errors.h"

using namespace qzrt;
using namespace qzrt_test;
using clock_type = std::chrono::steady_clock;

namespace {
std::string ip_of(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
}
double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}
}  // namespace

TEST(QzrtSetAddress, WildcardLiteralAndName) {
    sockaddr_in a;
    // The 0xAB fill makes leftovers visible: a field that set_address did not write, sin_zero
    // included, would not compare equal below.
    std::memset(&a, 0xAB, sizeof a);
    set_address(nullptr, 13100, a);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ip_of(a), "0.0.0.0");
    EXPECT_EQ(a.sin_port, htons(13100));
    EXPECT_EQ(std::vector<char>(a.sin_zero, a.sin_zero + 8), std::vector<char>(8, 0));

    set_address("10.1.2.3", 1, a);
    EXPECT_EQ(ip_of(a), "10.1.2.3");
    set_address("255.255.255.255", 1, a);
    EXPECT_EQ(ip_of(a), "255.255.255.255");
    set_address("localhost", 2, a);
    EXPECT_EQ(ip_of(a), "127.0.0.1");
}

TEST(QzrtSetAddress, UnresolvableHostNamesTheHost) {
    sockaddr_in a;
    try {
        set_address("", 1, a);
        ADD_FAILURE() << "empty host resolved";
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "set_address.gethostbyname [ with host='']");
        // The full message has to go on beyond the operation and one separator, so some reason
        // text must follow.
        EXPECT_GT(e.message().size(), std::strlen(e.operation()) + 1);
    }
}

TEST(QzrtTcpClientSock, ConnectsBlockingWithKeepAlive) {
    loopback_listener l;
    CTcpClientSock s;
    s.timed_connect("127.0.0.1", l.port, 5);
    ASSERT_TRUE(s.is_open());
    // Whatever mode the timed connect uses internally, the caller must get back a blocking socket.
    EXPECT_EQ(fcntl(s.handle(), F_GETFL) & O_NONBLOCK, 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(s.handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);
}

TEST(QzrtTcpClientSock, ClosedPortEndsInTimeoutWithPendingError) {
    CTcpClientSock s;
    try {
        s.timed_connect("127.0.0.1", closed_port(), 5);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const timeout_error& e) {
        // A refused connect is also a timeout_error; the ".getsockopt" part and the pending error
        // number are what distinguish it from a real expiry.
        EXPECT_STREQ(e.what(), "CTcpClientSock.timed_connect.getsockopt [ with _error = 111 ]");
    }
    EXPECT_TRUE(s.is_open());  // left for the destructor or the next attempt
}

TEST(QzrtTcpClientSock, SilentPeerTimesOutAfterTheGivenSeconds) {
    // A listener that never accepts: once its queue is full, further handshakes go
    // unanswered, like a host that does not answer.
    loopback_listener l(0);
    std::vector<std::unique_ptr<CTcpClientSock>> held;
    bool timed_out = false;
    // The first attempts may connect while the queue has room, so up to 16 are made until one
    // expires.
    for (int i = 0; i < 16 && !timed_out; ++i) {
        auto s = std::make_unique<CTcpClientSock>();
        const auto start = clock_type::now();
        try {
            s->timed_connect("127.0.0.1", l.port, 1);
        } catch (const timeout_error& e) {
            // The bare operation name means the time ran out; a refusal would carry a longer text
            // and must not count.
            if (std::string(e.what()) == "CTcpClientSock.timed_connect") {
                timed_out = true;
                const double took = seconds_since(start);
                EXPECT_GE(took, 0.9);
                EXPECT_LT(took, 20.0);
            }
        }
        // Keeping the sockets open keeps their places in the queue taken; closing them could let a
        // later attempt through.
        held.push_back(std::move(s));
    }
    EXPECT_TRUE(timed_out);
}

TEST(QzrtTcpClientSock, AStopOfTheThreadsScopeEndsTheWaitForASilentPeer) {
    loopback_listener l(0);
    std::vector<std::unique_ptr<CTcpClientSock>> held;
    // The listener's queue is filled first: the next handshake goes unanswered.
    for (int i = 0; i < 16; ++i) {
        auto s = std::make_unique<CTcpClientSock>();
        try {
            s->timed_connect("127.0.0.1", l.port, 1);
        } catch (const timeout_error& e) {
            if (std::string(e.what()) == "CTcpClientSock.timed_connect") break;
        }
        held.push_back(std::move(s));
    }
    auto scope = std::make_shared<platform::StopScope>();
    std::string outcome;
    std::thread waiting([&] {
        platform::StopScope::Enter in(scope);
        CTcpClientSock s;
        try {
            s.timed_connect("127.0.0.1", l.port, 30);
            outcome = "connected";
        } catch (const timeout_error& e) {
            outcome = e.what();
        }
    });
    const auto stopped = clock_type::now();
    scope->stop();
    waiting.join();
    EXPECT_LT(seconds_since(stopped), 1.0);
    EXPECT_EQ(outcome, "CTcpClientSock.timed_connect");
}

TEST(QzrtUdpSock, ReceiveTimeoutAfterAboutHalfASecond) {
    CUdpSock s;
    s.setrecvtimeo(500);
    char buf[16];
    const auto start = clock_type::now();
    try {
        s.recvfrom(buf, sizeof buf);
        ADD_FAILURE() << "received on an idle socket";
    } catch (const timeout_error& e) {
        EXPECT_STREQ(e.what(), "CUdpSock.recvfrom");
    }
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 10.0);
}

TEST(QzrtUdpSock, DatagramsAndEmptyDatagramIsEof) {
    CUdpSock receiver;
    sockaddr_in a = bind_loopback(receiver.handle());
    // Ten seconds is far more than loopback needs; it turns a lost datagram into a failure instead
    // of a hang.
    receiver.setrecvtimeo(10000);

    CUdpSock sender;
    sender.sendto(a, "hello", 5);
    char buf[16];
    sockaddr_in from;
    ASSERT_EQ(receiver.recvfrom(buf, sizeof buf, &from), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(ip_of(from), "127.0.0.1");

    // A datagram of length zero is valid in UDP and does arrive, but recvfrom reports it as
    // eof_error and not as a count of 0.
    sender.sendto(a, "", 0);
    EXPECT_THROW(receiver.recvfrom(buf, sizeof buf), eof_error);
}

TEST(QzrtSocket, DetachLeavesTheSocketOpenAttachClosesThePrevious) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    {
        CSocket s(fd);
        EXPECT_EQ(s.detach(), fd);
        EXPECT_FALSE(s.is_open());
    }
    // F_GETFD fails with -1 on a closed descriptor, so it serves here as a test for whether the
    // handle is still open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);

    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    {
        CSocket s(fd);
        s.attach(fd);  // same handle: kept
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        s.attach(other);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(other, F_GETFD), -1);
}

TEST(QzrtSocket, FailingCallsNameTheOperation) {
    // Without a handle the system calls fail, which is enough to see the class, method and call
    // named in the operation text.
    CSocket s;  // no handle
    try {
        s.setBlock(false);
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "CSocket.setBlock.ioctl");
    }
    try {
        s.setrecvtimeo(10);
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "CSocket.setrecvtimeo.setsockopt");
    }
}
