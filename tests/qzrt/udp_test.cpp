/*
 * Builds, damages and reads back UDP packages in memory, then sends one over loopback. The layout
 * the tests rely on is an 8-byte header with magic, version, a reserved byte and the total length,
 * then 4 bytes of salt, the body, and a 2-byte checksum. The helpers wrap the stream classes so
 * that a test can work with plain byte vectors. Payload ownership runs through all of it: a
 * package frees a value it owns but leaves a lent one to the caller.
 */
#include "qzrt/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "helpers.h"
#include "qzrt/errors.h"

using namespace qzrt;
using namespace qzrt_test;

namespace {

// The payload stays with the caller, so it can be a local variable of the test.
bytes datagram(std::int16_t command, ISerialDynamic* payload) {
    std::uint8_t block[4200];
    COutStreamBuf out(block, sizeof block);
    IStreamWriter w(&out);
    CUdpPackage p(command);
    p.set_payload(payload);
    p.set_payload(nullptr);  // lend it: the test keeps it
    p.serialize(w);
    return bytes(block, block + out.size());
}

void read_into(CUdpPackage& p, const bytes& d) {
    CInStreamBuf in(d.data(), d.size());
    IStreamReader r(&in);
    p.deserialize(r);
}

// Turns the outcome into text, so a table row can expect either an exact error message or
// "accepted".
std::string failure(const bytes& d) {
    try {
        CUdpPackage p;
        read_into(p, d);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "accepted";
}

void set_checksum(bytes& d) {
    // 14 is the 12 bytes before the body plus the 2 of the checksum; a datagram of 24 bytes has a
    // body of 10.
    const std::size_t n = d.size() - 14;
    // The sum covers the length, version, reserved byte, salt and body, so it has to be recomputed
    // after a deliberate change to one of these.
    const std::uint16_t sum = udp_checksum(static_cast<std::uint16_t>((d[6] << 8) | d[7]), d[4],
                                           d[5], d.data() + 8, d.data() + 12, n);
    d[d.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
    d[d.size() - 1] = static_cast<std::uint8_t>(sum);
}

}  // namespace

TEST(QzrtUdpPackage, KeepAliveWithEmptyMap) {
    CMapData empty;
    const bytes d = datagram(3, &empty);
    // 24 = 8 header + 4 salt + 10 body + 2 checksum, which is also the 0018 in the header. The
    // body is the command in 2 bytes and the empty map in 8.
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 8), hex("515a4d52 01 00 0018"));
    EXPECT_EQ(bytes(d.begin() + 12, d.begin() + 22), hex("0003 00000001 00000000"));
    // Computed by hand, independently of udp_checksum. Without the salt it comes to 359: 24 for
    // the length, 1 for the version, 330 for the four letters and 3 + 1 from the body. The
    // reserved byte is 0 and adds nothing.
    unsigned sum = 0x18 + 1 + 'Q' + 'Z' + 'M' + 'R';
    for (std::size_t i = 8; i < 22; ++i) sum += d[i];
    EXPECT_EQ((d[22] << 8) | d[23], sum & 0xffff);

    CUdpPackage p;
    read_into(p, d);
    EXPECT_EQ(p.command(), 3);
    ASSERT_NE(dynamic_cast<CMapData*>(p.payload()), nullptr);
    // A value created while reading belongs to the package, unlike the lent one on the sending
    // side.
    EXPECT_TRUE(p.owns_payload());
    EXPECT_TRUE(dynamic_cast<CMapData*>(p.payload())->empty());

    const bytes again = datagram(3, &empty);
    EXPECT_NE(bytes(d.begin() + 8, d.begin() + 12), bytes(again.begin() + 8, again.begin() + 12))
        << "salt must be new for every datagram";
}

TEST(QzrtUdpPackage, RoundTripKeepsCommandAndMap) {
    CMapData m{{"session", "s-1"}, {"msgframeid", "42"}};
    // A negative command shows that the 16-bit field is read back with its sign.
    bytes d = datagram(-2, &m);
    d.push_back(0x99);  // bytes after the checksum are ignored
    CUdpPackage p;
    read_into(p, d);
    EXPECT_EQ(p.command(), -2);
    EXPECT_EQ(*dynamic_cast<CMapData*>(p.payload()), m);
}

TEST(QzrtUdpPackage, DamagedDatagramsAreRefused) {
    CMapData m{{"k", "v"}};
    const bytes good = datagram(2, &m);
    struct {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        bool fix_checksum;
        const char* expected;
    } cases[] = {
        {"salt", 9, 0, false, "Invalid udp checksum"},
        {"body", 14, 0x55, false, "Invalid udp checksum"},
        {"length one less", 7, static_cast<std::uint8_t>(good[7] - 1), false,
         "Invalid udp checksum"},
        {"length beyond the datagram", 7, static_cast<std::uint8_t>(good[7] + 1), false,
         "CInStreamBuf.read"},
        {"magic", 0, 'X', false, "Invalid udp header"},
        {"version 2", 4, 2, false, "Unsupport udp protocol version (2)"},
        {"reserved 7", 5, 7, true, "accepted"},
        {"length below the header", 6, 0, false, "CInStreamBuf.read"},
    };
    for (const auto& c : cases) {
        bytes d = good;
        // A byte that already holds the wanted value gets its lowest bit flipped, so the row still
        // changes something: a salt byte of 0 becomes 1.
        if (d[c.offset] == c.value)
            d[c.offset] ^= 1;
        else
            d[c.offset] = c.value;
        // With a fresh checksum the reserved byte is judged on its own; left alone, the row would
        // fail on the sum instead.
        if (c.fix_checksum) set_checksum(d);
        EXPECT_EQ(failure(d), c.expected) << c.what;
    }
    // Ten bytes end in the middle of the salt, so the reader runs out of input before any check of
    // the sum.
    EXPECT_EQ(failure(bytes(good.begin(), good.begin() + 10)), "CInStreamBuf.read");
}

TEST(QzrtUdpPackage, PayloadOwnership) {
    // Owned values are replaced and freed by the package (the sanitizers catch leaks and
    // double frees here).
    auto* first = new CMapData{{"a", "1"}};
    CUdpPackage p(3);
    p.set_payload(first);
    EXPECT_TRUE(p.owns_payload());
    p.set_payload(first);  // the same value again is not freed
    // Replacing an owned value with a different one frees the old one, so `first` must not be used
    // from here on.
    p.set_payload(new CVectorData{"x"});
    EXPECT_EQ(p.payload()->type_code(), 2);

    ISerialDynamic* taken = p.take_payload();
    EXPECT_FALSE(p.owns_payload());
    EXPECT_EQ(p.payload(), nullptr);
    // take_payload hands over the ownership as well as the pointer, so deleting is now up to the
    // caller.
    delete taken;

    // Lending: the package uses the value but leaves it to its owner.
    CMapData mine{{"k", "v"}};
    {
        CUdpPackage lent(3);
        lent.set_payload(&mine);
        // A null argument gives up only the ownership; the pointer stays in place, as the two
        // checks below show.
        lent.set_payload(nullptr);
        EXPECT_FALSE(lent.owns_payload());
        EXPECT_EQ(lent.payload(), &mine);
        // A datagram read into it replaces the lent value without freeing it.
        CMapData other{{"z", "1"}};
        read_into(lent, datagram(4, &other));
        EXPECT_TRUE(lent.owns_payload());
        EXPECT_NE(lent.payload(), &mine);
    }
    EXPECT_EQ(mine.at("k"), "v");
}

TEST(QzrtUdpPackage, BodyAbove4096BytesIsRefused) {
    CVectorData big{std::string(4100, 'x')};
    // The block is larger than the body, so the overflow comes from the package's own limit and
    // not from a full output buffer.
    std::uint8_t block[8192];
    COutStreamBuf out(block, sizeof block);
    IStreamWriter w(&out);
    CUdpPackage p(3);
    p.set_payload(&big);
    p.set_payload(nullptr);
    EXPECT_THROW(p.serialize(w), std::overflow_error);
}

TEST(QzrtUdpPackage, SendPackageOverLoopback) {
    CUdpSock receiver;
    sockaddr_in a = bind_loopback(receiver.handle());
    receiver.setrecvtimeo(10000);

    CUdpSock sender;
    CMapData keepalive{{"session", "abc"}};
    std::uint8_t buffer[2048];
    // The address holds the port in network byte order, while send_package takes it in host order.
    send_package(sender, "127.0.0.1", ntohs(a.sin_port), 3, &keepalive, buffer, sizeof buffer);
    EXPECT_EQ(keepalive.at("session"), "abc");  // still the caller's

    std::uint8_t got[4096];
    const std::size_t n = receiver.recvfrom(got, sizeof got);
    CUdpPackage p;
    read_into(p, bytes(got, got + n));
    EXPECT_EQ(p.command(), 3);
    EXPECT_EQ(*dynamic_cast<CMapData*>(p.payload()), keepalive);

    // Too small a buffer throws, and the caller's value survives that too.
    std::uint8_t tiny[20];
    try {
        send_package(sender, "127.0.0.1", ntohs(a.sin_port), 3, &keepalive, tiny, sizeof tiny);
        ADD_FAILURE();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "COutStreamBuf.write");
    }
    EXPECT_EQ(keepalive.at("session"), "abc");
}
