// The chat content codec: what travels byte for byte, and what a hostile peer can send.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "transfer/requests.h"

using namespace shell;
using platform::gbk;

namespace {

// Gives two lower-case digits for each byte, so an expected encoding can be written out field by
// field and a mismatch shows which field moved.
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char above 0x7F may be negative, and the shift
    // would then index before the digit table.
    for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
}

// A picture record as a peer might write it.
std::string record(int32_t position, int32_t count, int32_t width, int32_t height, int32_t stride,
                   int32_t again, std::string_view pixels) {
    // The header is six 32-bit numbers, 24 bytes, with the byte count given both second and last.
    // Neither count is taken from pixels, so a test can state a length, stride or side that the
    // bytes do not bear out.
    transfer::BodyWriter w;
    w.int32(position).int32(count).int32(width).int32(height).int32(stride).int32(again);
    return w.bytes() + std::string(pixels);
}

// Starts a format 2 content with size 15 and colour 0xFF. The text length goes out twice, first as
// 16 bits here and then as the 32-bit prefix that string() writes; picture records can be appended
// straight after the text.
std::string head(int16_t kind, std::string_view text) {
    transfer::BodyWriter w;
    w.int16(2).int16(kind).int32(15).int32(0xFF).int16(static_cast<int16_t>(text.size()));
    w.string(text);
    return w.bytes();
}

}  // namespace

TEST(ChatContent, TextAndPicturesByteForByte) {
    EXPECT_EQ(hex(encode_text_content(15, 0x0000FF, "ab", {})),
              "0002"
              "0001"
              "0000000f"
              "000000ff"
              "0002"
              "00000002"
              "6162");
    // Position 2, then 1 pixel wide and 2 high at 4 bytes a pixel, which makes the 8 bytes given.
    // On the wire that becomes count 8, stride 4 and count 8 again. The explicit length on the
    // string keeps the byte count independent of its contents.
    ChatPicture p{2, 1, 2, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
    EXPECT_EQ(hex(encode_text_content(35, 0, "abc", {p})),
              "0002"
              "0003"
              "00000023"
              "00000000"
              "0003"
              "00000003"
              "616263"
              "00000002"
              "00000008"
              "00000001"
              "00000002"
              "00000004"
              "00000008"
              "0102030405060708");
    EXPECT_EQ(hex(encode_plain_content("hi")),
              "0001"
              "6869");

    // Only the first 100 pictures travel.
    std::vector<ChatPicture> many(101, p);
    ChatContent back = decode_chat_content(encode_text_content(15, 0, "abc", many));
    EXPECT_EQ(back.pictures.size(), 100u);
}

TEST(ChatContent, RoundTripOfEveryKind) {
    const std::string text = gbk("你好\r\n世界");
    ChatPicture p{2, 2, 1, std::string("\x10\x20\x30\x40\x50\x60\x70\x80", 8)};
    ChatContent c = decode_chat_content(encode_text_content(20, 0x228B22, text, {p, p}));
    EXPECT_EQ(c.format, 2);
    EXPECT_EQ(c.kind, kind_pictures);
    EXPECT_EQ(c.size, 20);
    EXPECT_EQ(c.colour, 0x228B22);
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(c.pictures, (std::vector<ChatPicture>{p, p}));
    EXPECT_TRUE(c.complete);

    c = decode_chat_content(encode_plain_content(text));
    EXPECT_EQ(c.format, 1);
    EXPECT_EQ(c.text, text);

    // The offer is encoded by the transfer code and read by the chat decoder, so this fails if the
    // two sides stop agreeing on the layout.
    transfer::OfferContent o{2, 77, gbk("报表.xls"), 1234};
    c = decode_chat_content(transfer::encode_offer_content(o));
    EXPECT_EQ(c.kind, kind_file_offer);
    ASSERT_TRUE(c.offer);
    EXPECT_EQ(c.offer->send_msg_id, 77);
    EXPECT_EQ(c.offer->file_name, o.file_name);
}

TEST(ChatContent, TwentyFourBitPicturesUseTheirStride) {
    // 3 × 2 pixels of 3 bytes, rows padded to 10 bytes.
    std::string rows = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09.", 10) +
                       std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12.", 10);
    // A stride of 10 holds three 3-byte pixels and one spare byte, but not three 4-byte ones.
    // Decoding drops the '.' at the end of each row and adds ff as the fourth byte of every pixel,
    // so 20 bytes become 24.
    ChatContent c = decode_chat_content(head(3, "x") + record(0, 20, 3, 2, 10, 20, rows));
    ASSERT_EQ(c.pictures.size(), 1u);
    EXPECT_EQ(hex(c.pictures[0].pixels), "010203ff040506ff070809ff0a0b0cff0d0e0fff101112ff");
    // A 32-bit picture with a longer stride keeps only each row's pixels.
    std::string wide = std::string("\x01\x02\x03\x04XXXX", 8) + std::string("\x05\x06\x07\x08", 4);
    // The last row carries no padding: one full stride of 8 plus 4 pixel bytes gives the count of
    // 12. Requiring height times stride, 16, would reject this picture.
    c = decode_chat_content(head(3, "x") + record(1, 12, 1, 2, 8, 12, wide));
    ASSERT_EQ(c.pictures.size(), 1u);
    EXPECT_EQ(hex(c.pictures[0].pixels), "0102030405060708");
}

TEST(ChatContent, PaddedTwentyFourBitRowsCutAtTheirPixelCount) {
    // 5 × 3 pixels, rows padded to 16 bytes, sent as 5 × 3 × 3 = 45 bytes: the last row
    // loses its last pixel to the cut and shows it black.
    std::string rows;
    for (int y = 0; y < 3; ++y) {
        // Each pixel encodes its own place: the first byte holds row and column, the second the
        // column, the third the row. A row read from the wrong offset therefore shows up in the
        // checks below.
        for (int x = 0; x < 5; ++x) rows += {char(y * 16 + x), char(0x40 + x), char(0x80 + y)};
        rows += '.';
    }
    // Three padded rows take 48 bytes. Keeping 45 removes the last pad byte and two of the three
    // bytes of the last pixel, which starts at byte 44.
    rows.resize(45);
    ChatContent c = decode_chat_content(head(3, "x") + record(0, 45, 5, 3, 16, 45, rows));
    ASSERT_EQ(c.pictures.size(), 1u);
    const std::string& p = c.pictures[0].pixels;
    ASSERT_EQ(p.size(), 5u * 3 * 4);
    EXPECT_EQ(hex(p.substr(0, 8)), "004080ff014180ff");
    EXPECT_EQ(hex(p.substr(5 * 4, 4)), "104081ff");  // row 1 starts at byte 16
    EXPECT_EQ(hex(p.substr(2 * 20 + 12, 4)), "234382ff");
    // One byte of this pixel did arrive, yet the whole pixel is black instead of mixing received
    // and absent bytes.
    EXPECT_EQ(hex(p.substr(2 * 20 + 16, 4)), "000000ff");
}

TEST(ChatContent, TheSizeOfATextContentIsItsEncodedLength) {
    const std::vector<ChatPicture> pictures = {{0, 2, 1, std::string(8, 'p')},
                                               {3, 1, 3, std::string(12, 'q')}};
    // By the layout above, a content takes 18 bytes plus its text, and each picture 24 plus its
    // pixels. The second case is 18 + 6 + (24 + 8) + (24 + 12) = 92 bytes.
    for (const auto& [text, with] :
         {std::pair{std::string(""), false}, std::pair{gbk("你好ab"), true},
          std::pair{std::string(2000, 'x'), true}}) {
        // The conditional yields a temporary list, which the const reference keeps alive until the
        // end of the loop body.
        const auto& list = with ? pictures : std::vector<ChatPicture>{};
        EXPECT_EQ(text_content_size(text, list), encode_text_content(15, 0, text, list).size());
    }
}

TEST(ChatContent, HostilePictureRecordsAreSkippedNeverReadPast) {
    // A sound 1 × 1 picture placed after each bad record; whether it is still found tells skipping
    // a record apart from ending the list.
    const std::string ok = record(0, 4, 1, 1, 4, 4, "\x01\x02\x03\x04");
    struct Case {
        const char* what;
        std::string bad;
        size_t pictures;  // sound records that follow are still read when this many
        bool complete;
    };
    // In the first group both counts agree and fit, so the decoder knows where the next record
    // starts and can pass over unusable dimensions. The content then still counts as complete.
    const Case cases[] = {
        {"too wide", record(0, 4, 4097, 1, 4, 4, "abcd"), 1, true},
        {"too high", record(0, 4, 1, 4097, 4, 4, "abcd"), 1, true},
        {"zero width", record(0, 4, 0, 1, 4, 4, "abcd"), 1, true},
        {"negative height", record(0, 4, 1, -1, 4, 4, "abcd"), 1, true},
        {"rows beyond the bytes", record(0, 4, 2, 2, 8, 4, "abcd"), 1, true},
        {"stride below a row", record(0, 4, 2, 1, 2, 4, "abcd"), 1, true},
        {"huge sides, few bytes", record(0, 4, 4096, 4096, 16384, 4, "abcd"), 1, true},
        // The record's own length is unknown: the list ends there.
        {"counts disagree", record(0, 4, 1, 1, 4, 8, "abcd"), 0, false},
        {"count beyond the content", record(0, 1000, 1, 1, 4, 1000, "abcd"), 0, false},
        {"negative count", record(0, -4, 1, 1, 4, -4, "abcd"), 0, false},
        {"header cut", record(0, 4, 1, 1, 4, 4, "").substr(0, 13), 0, false},
    };
    for (const auto& c : cases) {
        // For the cut header, the 13 bytes left run on into the sound record. The first count
        // reads 4 but the repeated one is made of that record's bytes 04 00 00 00, so the counts
        // disagree and the list ends.
        ChatContent got = decode_chat_content(head(3, "ab") + c.bad + ok);
        EXPECT_EQ(got.text, "ab") << c.what;
        EXPECT_EQ(got.pictures.size(), c.pictures) << c.what;
        EXPECT_EQ(got.complete, c.complete) << c.what;
    }
}

TEST(ChatContent, ShortAndLyingContentsShowWhatIsComplete) {
    const std::string whole = encode_text_content(15, 0, "hello", {});
    // Every cut of a sound content decodes without reading past it.
    for (size_t n = 0; n < whole.size(); ++n) {
        ChatContent c = decode_chat_content(std::string_view(whole).substr(0, n));
        // Even a cut that leaves some of the text must be reported as incomplete; the text shown
        // may be shorter than what arrived, but has to be a prefix of the original.
        EXPECT_FALSE(c.complete) << n;
        EXPECT_LE(c.text.size(), n);
        EXPECT_EQ(c.text, std::string("hello").substr(0, c.text.size())) << n;
    }
    // Body = min(L, N, what is left).
    transfer::BodyWriter w;
    // The 16-bit length L says 3 while string() writes N = 5 and five bytes, so the smaller one
    // wins.
    w.int16(2).int16(1).int32(15).int32(0).int16(3).string("hello");
    EXPECT_EQ(decode_chat_content(w.bytes()).text, "hel");
    transfer::BodyWriter big;
    // L is -1, which is 65535 as an unsigned 16-bit number, and N is the largest positive 32-bit
    // value. Only the 3 bytes present can limit the text.
    big.int16(2).int16(1).int32(15).int32(0).int16(-1).int32(0x7FFFFFFF);
    ChatContent c = decode_chat_content(big.bytes() + "abc");
    EXPECT_EQ(c.text, "abc");
    EXPECT_FALSE(c.complete);

    // The explicit length is needed here, since a plain literal would end at its first zero byte.
    EXPECT_EQ(decode_chat_content(std::string("\x00\x02\x00\x07", 4)).kind,
              7);  // unknown kind: nothing more
    EXPECT_FALSE(decode_chat_content(std::string("\x00\x02\x00\x02\x00", 5)).offer);
    EXPECT_EQ(decode_chat_content(std::string("\x00\x09zz", 4)).format, 9);
}

TEST(ChatContent, CharactersAreCountedAsTheViewCountsThem) {
    // Eight bytes but five characters, because the line break counts as one just like a
    // double-byte character. Offset 2 is therefore byte 3 and offset 3 is byte 5, and a count past
    // the end gives the full size.
    const std::string t = gbk("a你\r\nb好");  // a, 你, line break, b, 好
    EXPECT_EQ(gbk_char_count(t), 5u);
    EXPECT_EQ(gbk_char_offset(t, 2), 3u);
    EXPECT_EQ(gbk_char_offset(t, 3), 5u);
    EXPECT_EQ(gbk_char_offset(t, 99), t.size());
    // gbk_cut takes a limit in bytes, unlike gbk_char_offset, which takes characters.
    EXPECT_EQ(gbk_cut(t, 2), "a");  // never half of 你
    EXPECT_EQ(gbk_cut(t, 3), t.substr(0, 3));
    EXPECT_EQ(gbk_cut("\xB0", 1), "\xB0");  // a lead byte at the end stands alone
}
