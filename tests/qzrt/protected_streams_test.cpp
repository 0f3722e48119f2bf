#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "helpers.h"
#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/protected_streams.h"
#include "qzrt/security.h"

using namespace qzrt;
using namespace qzrt_test;

namespace {

// Rebuilds a key from modulus and exponent alone, leaving the private part behind. That matters
// beyond secrecy: CRsa signs when it has a private part and does public encryption when it has
// none, so passing a full pair as the peer key would change the operation.
std::unique_ptr<CRsa> public_part(const CRsa& k) {
    const std::string n = k.modulus_bytes(), e = k.exponent_bytes();
    return std::make_unique<CRsa>(n.data(), static_cast<int>(n.size()), e.data(),
                                  static_cast<int>(e.size()));
}

// The two sides of a group exchange: each holds its own pair and the other's public key.
struct party {
    // Must stay declared before `seen_by_others`: members initialise in declaration order, and the
    // second one is computed from `*own`.
    std::unique_ptr<CRsa> own;
    std::unique_ptr<CRsa> seen_by_others;
    explicit party(int bits) : own(new CRsa(bits)), seen_by_others(public_part(*own)) {}
};

// The pairs are static and built once per suite because generating RSA keys is slow. Tests share
// them, so they must leave them unchanged.
class QzrtSignedStreams : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        client_ = new party(1024);
        server_ = new party(1024);
        stranger_ = new party(1024);
    }
    static void TearDownTestSuite() {
        delete client_;
        delete server_;
        delete stranger_;
    }

    // Client-to-server blocks captured in memory.
    bytes sign_to_server(const std::function<void(IStreamWriter&)>& body, party* from = nullptr,
                         std::size_t capacity = 8192, int digest = 0) {
        // Has to hold every block the body produces, since `mem` writes straight into it;
        // `mem.size()` later cuts the result to the bytes actually written.
        std::vector<std::uint8_t> block(64 * 1024);
        COutStreamBuf mem(block.data(), block.size());
        // The block is always addressed to the server. Only the signer varies, with a null `from`
        // meaning the client.
        COutSignStream sign(&mem, server_->seen_by_others.get(), (from ? from : client_)->own.get(),
                            capacity, 0, digest);
        IStreamWriter w(&sign);
        body(w);
        // Pushes out the bytes still held in the filter; without it a short body would leave `mem`
        // empty.
        w.flush();
        return bytes(block.begin(), block.begin() + static_cast<long>(mem.size()));
    }

    static party* client_;
    static party* server_;
    static party* stranger_;
};
party* QzrtSignedStreams::client_ = nullptr;
party* QzrtSignedStreams::server_ = nullptr;
party* QzrtSignedStreams::stranger_ = nullptr;

// Reads the block fields back to check the layout.
struct block_fields {
    // The -1 defaults remain when the block is unsigned, as those two fields are then not read.
    std::int32_t enc_type, k, d, digest_type = -1, s = -1;
    std::size_t data_offset = 0;
};
// Walks one block in wire order without decrypting it and leaves the reader at the next block, so
// calling it twice steps through two consecutive blocks.
block_fields parse(IStreamReader& r, bool signed_block) {
    block_fields f;
    f.enc_type = r.read_int();
    f.k = r.read_int();
    r.read_bytes(static_cast<std::size_t>(f.k));
    f.d = r.read_int();
    r.read_bytes(static_cast<std::size_t>(f.d));
    if (signed_block) {
        f.digest_type = r.read_int();
        f.s = r.read_int();
        r.read_bytes(static_cast<std::size_t>(f.s));
    }
    return f;
}

}  // namespace

TEST_F(QzrtSignedStreams, RequestAndReplyOverASocketPair) {
    socket_pair p;
    CMapData request{{"user_code", "u1"}, {"user_name", std::string("\xd5\xc5", 2)}};
    {
        // Header straight into the socket buffer, body through the signing filter: one packet.
        COutSockStreamBuf out(p.a, 8192);
        IStreamWriter w(&out);
        w.write_int(0x80001);
        COutSignStream sign(&out, server_->seen_by_others.get(), client_->own.get(), 8192, 0, 0);
        // Only what is written from here on is encrypted and signed. The header stays readable
        // without a key, which is why the receiving side takes it from `in` before building its
        // verifying stream.
        w.set_buffer(&sign);
        request.serialize(w);
        w.flush();
    }
    // One thread plays both sides, so the request has to fit in the kernel's socket buffer;
    // writing a larger one would block before this reader exists.
    CInSockStreamBuf in(p.b, 8192);
    IStreamReader r(&in);
    EXPECT_EQ(r.read_int(), 0x80001);
    CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
    IStreamReader body(&verify);
    CMapData got;
    got.deserialize(body);
    EXPECT_EQ(got, request);
}

TEST_F(QzrtSignedStreams, BlockLayoutAndDigestTypes) {
    for (int digest : {0, 1}) {
        const bytes block = sign_to_server([](IStreamWriter& w) { w.write_string("hello"); },
                                           nullptr, 8192, digest);
        CInStreamBuf in(block.data(), block.size());
        IStreamReader r(&in);
        const block_fields f = parse(r, true);
        EXPECT_EQ(f.enc_type, 0);
        EXPECT_EQ(f.k, 128);
        // "hello" accounts for five of the nine bytes and the string's framing for the other four.
        EXPECT_EQ(f.d, 16);  // 9 bytes of body, padded
        EXPECT_EQ(f.digest_type, digest);
        // The signature's length follows the 1024-bit key, not the digest, so both digest types
        // give 144. As 128 is already a multiple of 16, padding adds a whole block.
        EXPECT_EQ(f.s, 128 + 16);  // the signature and a full pad block
        EXPECT_EQ(in.remaining(), 0u);

        // `parse` has consumed the first stream, so verification starts over on the same bytes.
        CInStreamBuf again(block.data(), block.size());
        CInSignStream verify(&again, client_->seen_by_others.get(), server_->own.get());
        IStreamReader br(&verify);
        EXPECT_EQ(br.read_string(), "hello");
    }
}

TEST_F(QzrtSignedStreams, ForeignSignerIsInvalidCert) {
    const bytes block =
        sign_to_server([](IStreamWriter& w) { w.write_string("hello"); }, stranger_);
    CInStreamBuf in(block.data(), block.size());
    CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
    std::uint8_t b[9];
    try {
        // The block is encrypted for the server and opens normally; only the signer is wrong. The
        // constructor sits outside the `try`, so the error has to come from this first read.
        verify.read(b, 9);
        ADD_FAILURE();
    } catch (const invalid_cert& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST_F(QzrtSignedStreams, AlteredBytesNeverReadBack) {
    const bytes block =
        sign_to_server([](IStreamWriter& w) { w.write(bytes(64, 'a').data(), 64); });
    // Offsets: 4+4+128 is the start of D; the data starts 4 bytes later.
    const std::size_t data_start = 4 + 4 + 128 + 4;
    struct {
        std::size_t offset;
        // True where nothing before the signature check can fail, which fixes the exception type.
        // The other cases may already fail while decrypting, so any standard exception will do.
        bool must_be_invalid_sign;
    } cases[] = {
        {data_start + 3, true},  // first cipher block: plaintext changes, padding intact
        // The last cipher block of each part is AES padding, which carries nothing: garbled,
        // it reads back the intact bytes once in 256 blocks. These offsets alter content.
        {data_start + 60, false},    // last data block: padding may break first
        {20, false},                 // block key
        {block.size() - 17, false},  // signature
    };
    // Two offsets traced through CBC, where a flipped ciphertext bit garbles its own block and
    // flips the same bit one block later. At `data_start + 3`, plaintext byte 19 turns from 'a'
    // (0x61) to 0x21 and the padding survives. The whole block is 372 bytes, so `size - 17` is
    // 355, byte 127 of the 144-byte signature field; that turns the final pad count from 16 into
    // 80, which decryption refuses.
    for (const auto& c : cases) {
        bytes bad = block;
        bad[c.offset] ^= 0x40;
        CInStreamBuf in(bad.data(), bad.size());
        CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
        std::uint8_t out[64];
        bool rejected = false;
        try {
            verify.read(out, 64);
        } catch (const invalid_sign&) {
            rejected = true;
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.must_be_invalid_sign) << c.offset << ": " << e.what();
            rejected = true;
        }
        EXPECT_TRUE(rejected) << c.offset;
    }
}

TEST_F(QzrtSignedStreams, BodyLargerThanCapacityBecomesTwoBlocks) {
    bytes body(8193);
    // Neighbouring bytes differ, so a byte lost or shifted at the block boundary shows in the
    // final comparison, which a constant fill would hide.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
    const bytes wire = sign_to_server([&](IStreamWriter& w) { w.write(body.data(), body.size()); });
    CInStreamBuf mem(wire.data(), wire.size());
    IStreamReader r(&mem);
    // 8192 bytes fill the first block exactly and gain a full 16 of padding; the one byte left
    // over becomes a second block padded to 16.
    EXPECT_EQ(parse(r, true).d, 8192 + 16);
    EXPECT_EQ(parse(r, true).d, 16);
    EXPECT_EQ(mem.remaining(), 0u);

    // Through a real socket the first block is larger than a packet and spans two.
    socket_pair p;
    COutSockStreamBuf out(p.a, 8192);
    COutSignStream sign(&out, server_->seen_by_others.get(), client_->own.get(), 8192);
    sign.write(body.data(), body.size());
    sign.flush();
    CInSockStreamBuf in(p.b, 8192);
    CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
    bytes got(body.size());
    // One read spans both blocks, so the reader has to fetch and verify the second when the first
    // runs out.
    verify.read(got.data(), got.size());
    EXPECT_EQ(got, body);
}

TEST_F(QzrtSignedStreams, FlushWithNothingHeldFailsAndWritesNothing) {
    std::uint8_t block[1024];
    COutStreamBuf mem(block, sizeof block);
    COutSignStream sign(&mem, server_->seen_by_others.get(), client_->own.get(), 8192);
    try {
        // With nothing held, the cipher is handed zero bytes and refuses them. Callers therefore
        // must not flush an empty filter, for instance by flushing twice in a row.
        sign.flush();
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "CAes.encrypt");
        EXPECT_EQ(e.error_number(), EINVAL);
    }
    // The failure leaves no partial block behind: not even the leading type field has reached the
    // target buffer.
    EXPECT_EQ(mem.size(), 0u);
}

TEST_F(QzrtSignedStreams, EncryptionOnlyBlocks) {
    std::vector<std::uint8_t> block(4096);
    COutStreamBuf mem(block.data(), block.size());
    // Needs only the receiver's public key. With no signature in the block, the reader learns
    // nothing about who wrote it.
    COutCryptStream enc(&mem, server_->seen_by_others.get(), 1024);
    IStreamWriter w(&enc);
    w.write_string("plain enough");
    w.flush();
    {
        CInStreamBuf in(block.data(), mem.size());
        IStreamReader r(&in);
        const block_fields f = parse(r, false);
        EXPECT_EQ(f.k, 128);
        EXPECT_EQ(in.remaining(), 0u);  // fields 1 to 5 only
    }
    CInStreamBuf in(block.data(), mem.size());
    CInCryptStream dec(&in, server_->own.get());
    IStreamReader r(&dec);
    EXPECT_EQ(r.read_string(), "plain enough");

    // A block of another encryption type is refused.
    std::vector<std::uint8_t> other(4096);
    COutStreamBuf mem2(other.data(), other.size());
    // The last argument is the encryption type stored in the block. Writing with type 1 succeeds;
    // it is the reader that refuses it.
    COutCryptStream enc2(&mem2, server_->seen_by_others.get(), 1024, 1);
    enc2.write("x", 1);
    enc2.flush();
    CInStreamBuf in2(other.data(), mem2.size());
    CInCryptStream dec2(&in2, server_->own.get());
    try {
        char x;
        dec2.read(&x, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown encrypt type");
    }
}

TEST_F(QzrtSignedStreams, HostileLengthsFailWithoutHugeAllocations) {
    struct {
        const char* what;
        const char* hex;
    } cases[] = {
        {"2 GB key", "00000000 7fffffff 0102"},
        {"negative key", "00000000 ffffffff"},
        {"2 GB data", "00000000 00000080"},  // followed by a real key below
        {"bad type", "00000001"},
    };
    // Integers are big-endian, so 00000080 is 128, the correct key length for this pair, but the
    // input ends before any key bytes. The "bad type" case ends right after a type of 1.
    for (const auto& c : cases) {
        bytes wire = hex(c.hex);
        CInStreamBuf in(wire.data(), wire.size());
        CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
        char x;
        EXPECT_ANY_THROW(verify.read(&x, 1)) << c.what;
    }
    // A valid key followed by a negative or absurd data length.
    const bytes block = sign_to_server([](IStreamWriter& w) { w.write_byte(1); });
    // As signed values these are -1, 2147483647, 0 and 17. Padded AES data is never empty and
    // always a multiple of 16, so the last two are wrong even though they are small.
    for (const char* d : {"ffffffff", "7fffffff", "00000000", "00000011"}) {
        // Keeps the type, the key length and the 128-byte key, 136 bytes in all, so the replaced
        // data length is the first bad field.
        bytes bad(block.begin(), block.begin() + 4 + 4 + 128);
        const bytes dl = hex(d);
        bad.insert(bad.end(), dl.begin(), dl.end());
        CInStreamBuf in(bad.data(), bad.size());
        CInSignStream verify(&in, client_->seen_by_others.get(), server_->own.get());
        char x;
        EXPECT_ANY_THROW(verify.read(&x, 1)) << d;
    }
}

TEST(QzrtKeyLimits, PeerUpTo512BytesOwnUpTo496Bytes) {
    // Only the modulus size matters for the peer check, so a made-up public key will do.
    std::vector<std::uint8_t> n513(513, 0xff);
    CRsa big_peer(n513.data(), 513, "\x01\x00\x01", 3);
    CRsa peer_pair(1024);
    auto ok_peer_key = public_part(peer_pair);  // a pair here would sign instead of encrypt
    CRsa& ok_peer = *ok_peer_key;
    CRsa own(1024);
    std::uint8_t block[20000];
    {
        COutStreamBuf mem(block, sizeof block);
        COutSignStream sign(&mem, &big_peer, &own, 8192);
        // Writing only stores the byte, so an oversized key goes unnoticed until the flush.
        sign.write("x", 1);
        try {
            sign.flush();
            ADD_FAILURE();
        } catch (const bad_call& e) {
            EXPECT_STREQ(e.operation(), "CRsa.encrypt");
        }
        EXPECT_EQ(mem.size(), 0u);
    }
    {
        CRsa own_4096(4096);  // 512-byte signature + 16 of padding cannot fit 512
        COutStreamBuf mem(block, sizeof block);
        COutSignStream sign(&mem, &ok_peer, &own_4096, 8192);
        sign.write("x", 1);
        EXPECT_THROW(sign.flush(), std::overflow_error);
    }
    {
        // The largest own key that works: 496 is a multiple of 16, so padding adds 16 and the
        // signature field comes to exactly 512.
        CRsa own_3968(3968);  // 496 bytes
        COutStreamBuf mem(block, sizeof block);
        COutSignStream sign(&mem, &ok_peer, &own_3968, 8192);
        sign.write("x", 1);
        sign.flush();
        CInStreamBuf in(block, mem.size());
        auto own_pub = public_part(own_3968);
        // The block was encrypted with the public half of `peer_pair`, so the full pair is needed
        // here to open it.
        CInSignStream verify(&in, own_pub.get(), &peer_pair);
        char x = 0;
        verify.read(&x, 1);
        EXPECT_EQ(x, 'x');
    }
}
