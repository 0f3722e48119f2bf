/*
 * Pins down the byte layout of the stream classes and of the dynamic values built on them. Ints
 * and shorts are big-endian, strings carry a four-byte length, and write_dynamic puts a type code
 * before a value's body, which read_dynamic uses to create the object that then reads itself. The
 * tests write into a fixed block and compare hex, or read from hex and check how far the reader
 * got. A type code can be registered only once.
 */
#include "qzrt/dynamic.h"

#include <gtest/gtest.h>

#include <functional>

#include "helpers.h"
#include "qzrt/errors.h"

using namespace qzrt;
using namespace qzrt_test;

namespace {

// fill must stay within the 256-byte block; only the out.size() bytes actually written are
// returned.
bytes written(const std::function<void(IStreamWriter&)>& fill) {
    std::uint8_t block[256];
    COutStreamBuf out(block, sizeof block);
    IStreamWriter w(&out);
    fill(w);
    return bytes(block, block + out.size());
}

// A reader over a copy of the bytes that tells how much was consumed.
struct reading {
    // Declared first because in points into this copy and r points at in, and members are
    // initialised in declaration order.
    bytes data;
    CInStreamBuf in;
    IStreamReader r;
    explicit reading(bytes b) : data(std::move(b)), in(data.data(), data.size()), r(&in) {}
    std::size_t consumed() const { return data.size() - in.remaining(); }
};

CMapData kv() {
    return CMapData{{"k", "v"}};
}
CVectorData xyz() {
    return CVectorData{"x", "yz"};
}

}  // namespace

TEST(QzrtWireForms, BytesOfEveryPrimitiveAndValue) {
    // A tagged value is its body with the code in front, 1 for a map and 2 for a vector; a null
    // pointer is the code 0 alone. write_byte keeps the low eight bits, so 0x1ab goes out as ab.
    struct {
        const char* what;
        std::function<void(IStreamWriter&)> fill;
        const char* hex;
    } cases[] = {
        {"int 1", [](IStreamWriter& w) { w.write_int(1); }, "00000001"},
        {"int -2", [](IStreamWriter& w) { w.write_int(-2); }, "fffffffe"},
        {"short 14", [](IStreamWriter& w) { w.write_short(14); }, "000e"},
        {"byte", [](IStreamWriter& w) { w.write_byte(0x1ab); }, "ab"},
        {"string ab", [](IStreamWriter& w) { w.write_string("ab"); }, "00000002 6162"},
        {"empty string", [](IStreamWriter& w) { w.write_string(""); }, "00000000"},
        {"map body", [](IStreamWriter& w) { kv().serialize(w); },
         "00000001 00000001 6b 00000001 76"},
        {"map tagged",
         [](IStreamWriter& w) {
             auto m = kv();
             write_dynamic(w, &m);
         },
         "00000001 00000001 00000001 6b 00000001 76"},
        {"vector body", [](IStreamWriter& w) { xyz().serialize(w); },
         "00000002 00000001 78 00000002 797a"},
        {"vector tagged",
         [](IStreamWriter& w) {
             auto v = xyz();
             write_dynamic(w, &v);
         },
         "00000002 00000002 00000001 78 00000002 797a"},
        {"none", [](IStreamWriter& w) { write_dynamic(w, nullptr); }, "00000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.fill), hex(c.hex)) << c.what;
}

TEST(QzrtWireForms, PrimitivesReadBack) {
    reading x(hex("00000001 fffffffe 000e fffe ab 00000002 6162"));
    EXPECT_EQ(x.r.read_int(), 1);
    EXPECT_EQ(x.r.read_int(), -2);
    EXPECT_EQ(x.r.read_short(), 14);
    EXPECT_EQ(x.r.read_short(), -2);  // signed
    EXPECT_EQ(x.r.read_byte(), 0xab);
    EXPECT_EQ(x.r.read_string(), "ab");
    EXPECT_EQ(x.in.remaining(), 0u);
}

TEST(QzrtWireForms, TaggedValuesRoundTrip) {
    CMapData m{{"b", "2"}, {"a", ""}, {std::string("\xd6\xd0", 2), "gbk"}};
    CVectorData v{"", "x", std::string(5000, 'y')};
    // Large enough for the 5000-byte string, which the block in written() could not hold.
    std::vector<std::uint8_t> block(16384);
    COutStreamBuf out(block.data(), block.size());
    IStreamWriter w(&out);
    write_dynamic(w, &m);
    write_dynamic(w, &v);
    write_dynamic(w, nullptr);

    // Limited to what was written, so the final remaining() of 0 shows that the three reads used
    // up exactly the three values.
    CInStreamBuf in(block.data(), out.size());
    IStreamReader r(&in);
    auto m2 = read_dynamic(r);
    auto v2 = read_dynamic(r);
    auto none = read_dynamic(r);
    ASSERT_NE(dynamic_cast<CMapData*>(m2.get()), nullptr);
    EXPECT_EQ(*dynamic_cast<CMapData*>(m2.get()), m);
    ASSERT_NE(dynamic_cast<CVectorData*>(v2.get()), nullptr);
    EXPECT_EQ(*dynamic_cast<CVectorData*>(v2.get()), v);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(QzrtMapData, KeysLeaveInByteOrder) {
    CMapData m;
    m["b"] = "1";
    m["a"] = "2";
    m["ab"] = "3";
    m["\xff"] = "4";  // bytes compare unsigned
    EXPECT_EQ(written([&](IStreamWriter& w) { m.serialize(w); }),
              hex("00000004 00000001 61 00000001 32 00000002 6162 00000001 33"
                  "00000001 62 00000001 31 00000001 ff 00000001 34"));
}

TEST(QzrtMapData, CountOfZeroOrLessReadsNothingMore) {
    // As signed ints these are 0, -1 and the smallest int. Each empties the map and takes only the
    // four count bytes, leaving the five that follow.
    for (const char* count : {"00000000", "ffffffff", "80000000"}) {
        reading x(hex(std::string(count) + "00000001 6b"));
        CMapData m{{"old", "x"}};
        m.deserialize(x.r);
        EXPECT_TRUE(m.empty()) << count;
        EXPECT_EQ(x.consumed(), 4u) << count;
    }
}

TEST(QzrtMapData, DuplicateKeyThrowsAndKeepsWhatWasRead) {
    // Announces three pairs: k=1, k=2 and l with an empty value. The second k throws, so l is not
    // stored and the first value, 1, stays.
    reading x(hex("00000003 00000001 6b 00000001 31 00000001 6b 00000001 32 00000001 6c 00000000"));
    CMapData m;
    try {
        m.deserialize(x.r);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Already exists key");
    }
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("k"), "1");
}

TEST(QzrtMapData, AtMissingKeyNamesIt) {
    const CMapData m{{"a", "1"}};
    try {
        m.at("session");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CMapData.at(session)");
    }
}

TEST(QzrtStrings, NegativeLengthIsEmptyAndHostileLengthIsBoundedByTheBuffer) {
    // fffffffb is -5: the length counts as zero and the two letters stay unread.
    reading neg(hex("fffffffb 6162"));
    EXPECT_EQ(neg.r.read_string(), "");
    EXPECT_EQ(neg.consumed(), 4u);

    // 2 GB announced, three bytes present: the buffer refuses, nothing huge is allocated.
    reading huge(hex("7fffffff 616263"));
    EXPECT_THROW(huge.r.read_string(), std::underflow_error);

    // A count of -16 works like 0 and still drops the old entry.
    reading vec(hex("fffffff0"));
    CVectorData v{"old"};
    v.deserialize(vec.r);
    EXPECT_TRUE(v.empty());
}

TEST(QzrtRegistry, UnknownCodesDuplicatesAndValuesThatCannotTravel) {
    reading none(hex("00000000"));
    EXPECT_EQ(read_dynamic(none.r), nullptr);

    reading seven(hex("00000007"));
    try {
        read_dynamic(seven.r);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupport dynamic type (7)");
    }

    try {
        // Code 1 already belongs to CMapData, so a second registration is refused even for the
        // same type.
        register_dynamic(1, [] { return std::make_unique<CMapData>(); });
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Dynamic registe error, code is 0x00000001");
    }

    // Has a type code but no serialization. Registering and creating it work, while read_dynamic
    // refuses it because it could not read its own body. For an unknown code create_dynamic gives
    // null where read_dynamic throws.
    struct local_only : IDynamic {
        int type_code() const override { return 0x1234; }
    };
    register_dynamic(0x1234, [] { return std::make_unique<local_only>(); });
    reading local(hex("00001234"));
    try {
        read_dynamic(local.r);
        ADD_FAILURE();
    } catch (const bad_convert& e) {
        EXPECT_STREQ(e.what(), "Need implemente ISerialization");
    }
    EXPECT_NE(create_dynamic(0x1234), nullptr);
    EXPECT_EQ(create_dynamic(0x4321), nullptr);
}

TEST(QzrtWriter, SetBufferSwitchesWhereBytesGo) {
    std::uint8_t a[8], b[8];
    COutStreamBuf first(a, 8), second(b, 8);
    IStreamWriter w(&first);
    w.write_int(1);
    // Only later writes move to the new buffer: the int's 4 bytes stay in first, and the short's 2
    // bytes go to second.
    w.set_buffer(&second);
    w.write_short(2);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(bytes(b, b + second.size()), hex("0002"));
}
