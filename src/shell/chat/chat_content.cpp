/*
 * Converts chat message bodies to and from bytes, and counts, indexes and cuts GBK text by whole
 * characters. Decoding moves one bounds-checked cursor through the format, the kind, a fixed text
 * header and then picture records until the bytes run out. Fields read before a cut stay in the
 * result, with `complete` set to false. The encoders write the same layout, so a change to the
 * header or picture record must be made in the encoder, the decoder and the size calculation
 * together.
 */
#include "shell/chat/chat_content.h"

#include <algorithm>

#include "transfer/requests.h"

namespace shell {

namespace {

// Reads big-endian fields; a read past the end answers nothing and leaves the position.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::optional<uint32_t> u32() {
        if (left() < 4) return std::nullopt;
        uint32_t v = 0;
        // The cast to unsigned stops bytes from 0x80 up being sign-extended and overwriting the
        // higher bits already gathered.
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes_[pos_++]);
        return v;
    }
    std::optional<int32_t> i32() {
        auto v = u32();
        if (!v) return std::nullopt;
        return static_cast<int32_t>(*v);
    }
    std::optional<uint16_t> u16() {
        if (left() < 2) return std::nullopt;
        uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(bytes_[pos_]) << 8 |
                                           static_cast<uint8_t>(bytes_[pos_ + 1]));
        pos_ += 2;
        return v;
    }
    // Clamps instead of failing, so a caller that needs exactly n bytes must compare the returned
    // size or check left() first.
    std::string_view take(size_t n) {
        n = std::min(n, left());
        std::string_view s = bytes_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    size_t left() const { return bytes_.size() - pos_; }

  private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// One picture's pixels in the 32-bit travelling form, from 32- or 24-bit rows of the given
// stride; nothing when the sizes do not fit the bytes.
std::optional<std::string> normalised_pixels(int32_t width, int32_t height, int32_t stride,
                                             std::string_view data) {
    if (width < 1 || height < 1 || width > picture_side_limit || height > picture_side_limit)
        return std::nullopt;
    // 64-bit arithmetic keeps the products of sides and stride from overflowing; a negative stride
    // fails both depth tests below.
    const int64_t w = width, h = height, line = stride, b = static_cast<int64_t>(data.size());
    // 32 bits when the data holds four bytes a pixel, 24 when three.
    int depth = 0;
    if (line >= w * 4 && b >= w * h * 4)
        depth = 4;
    else if (line >= w * 3)
        depth = 3;
    else
        return std::nullopt;
    // Senders that count a 24-bit picture as width × height × 3 bytes while its rows are
    // padded send the padded rows cut at that count: what is missing of the last rows shows
    // black. Any other shortfall means the sizes are not the picture's.
    const bool cut_padding = depth == 3 && line > w * 3 && b >= w * h * 3;
    // The last row needs only its pixels, not its padding. Width 3, height 2, stride 12 needs 12 +
    // 9 = 21 bytes; 18 bytes pass only as cut padding, since 3 × 2 × 3 = 18.
    if ((h - 1) * line + w * depth > b && !cut_padding) return std::nullopt;
    std::string out(static_cast<size_t>(w * h * 4), '\0');
    for (int64_t y = 0; y < h; ++y) {
        // A row that would start past the data is pinned to its end, keeping the pointer valid;
        // `present` is then 0 and nothing is read through it.
        const char* row = data.data() + std::min(y * line, b);
        char* to = out.data() + y * w * 4;
        if (depth == 4) {
            std::copy(row, row + w * 4, to);
            continue;
        }
        // Only whole pixels count. In the 18-byte example, row 1 starts at 12, so (18 - 12) / 3 =
        // 2 pixels are copied and the third becomes opaque black.
        const int64_t present = std::clamp<int64_t>((b - y * line) / 3, 0, w);
        for (int64_t x = present; x < w; ++x) to[x * 4 + 3] = static_cast<char>(0xFF);
        for (int64_t x = 0; x < present; ++x) {
            to[x * 4] = row[x * 3];
            to[x * 4 + 1] = row[x * 3 + 1];
            to[x * 4 + 2] = row[x * 3 + 2];
            to[x * 4 + 3] = static_cast<char>(0xFF);
        }
    }
    return out;
}

void read_pictures(Reader& in, ChatContent& c) {
    while (in.left() > 0) {
        auto position = in.i32();
        auto count = in.u32();
        auto width = in.i32();
        auto height = in.i32();
        auto stride = in.i32();
        auto again = in.u32();
        // All six fields are four bytes wide and a failed read does not advance, so once one fails
        // the rest fail too; testing the last covers them all.
        if (!again) {
            c.complete = false;
            return;
        }
        // Without one agreed byte count the next record's start is unknown.
        if (*count != *again || *count > in.left()) {
            c.complete = false;
            return;
        }
        std::string_view data = in.take(*count);
        // Records over the limit are still walked, so a cut later in the message is noticed.
        // These, and pictures whose sizes do not fit, are dropped without clearing `complete`.
        if (c.pictures.size() >= pictures_per_message) continue;
        auto pixels = normalised_pixels(*width, *height, *stride, data);
        if (!pixels) continue;
        c.pictures.push_back({*position, *width, *height, std::move(*pixels)});
    }
}

}  // namespace

std::string encode_plain_content(std::string_view text) {
    transfer::BodyWriter w;
    w.int16(content_plain);
    // No length is written: the decoder takes everything after the format as text.
    std::string bytes = w.bytes();
    bytes.append(text);
    return bytes;
}

std::string encode_text_content(int32_t size, int32_t colour, std::string_view text,
                                const std::vector<ChatPicture>& pictures) {
    transfer::BodyWriter head;
    head.int16(content_structured).int16(pictures.empty() ? kind_text : kind_pictures);
    head.int32(size).int32(colour);
    head.int16(static_cast<int16_t>(text.size()));
    head.string(text);
    std::string out = head.bytes();
    const size_t n = std::min(pictures.size(), pictures_per_message);
    for (size_t i = 0; i < n; ++i) {
        const ChatPicture& p = pictures[i];
        const int32_t bytes = static_cast<int32_t>(p.pixels.size());
        transfer::BodyWriter record;
        // The stride is written as width × 4, so `pixels` must hold unpadded 32-bit rows. The byte
        // count goes in twice because the decoder rejects a record whose two counts differ.
        record.int32(p.position).int32(bytes).int32(p.width).int32(p.height).int32(p.width * 4);
        record.int32(bytes);
        out += record.bytes();
        out += p.pixels;
    }
    return out;
}

size_t text_content_size(std::string_view text, const std::vector<ChatPicture>& pictures) {
    // 18 is the header: 2 + 2 + 4 + 4 + 2 + 4 bytes; 24 is a picture's six 32-bit fields. Five
    // text bytes and one 2 × 2 picture give 18 + 5 + 24 + 16 = 63.
    size_t n = 18 + text.size();
    for (size_t i = 0; i < std::min(pictures.size(), pictures_per_message); ++i)
        n += 24 + pictures[i].pixels.size();
    return n;
}

ChatContent decode_chat_content(std::string_view bytes) {
    ChatContent c;
    Reader in(bytes);
    auto format = in.u16();
    if (!format) {
        c.complete = false;
        return c;
    }
    c.format = static_cast<int16_t>(*format);
    if (c.format == content_plain) {
        c.text = std::string(in.take(in.left()));
        return c;
    }
    if (c.format != content_structured) return c;
    auto kind = in.u16();
    if (!kind) {
        c.complete = false;
        return c;
    }
    c.kind = static_cast<int16_t>(*kind);
    if (c.kind == kind_file_offer) {
        // The offer decoder gets the whole body, including the format and kind already read here.
        c.offer = transfer::decode_offer_content(bytes);
        c.complete = c.offer.has_value();
        return c;
    }
    if (c.kind != kind_text && c.kind != kind_pictures) return c;
    auto size = in.i32();
    auto colour = in.i32();
    auto l = in.u16();
    auto n = in.u32();
    // If any earlier field was short, fewer than four bytes remain and this read fails as well, so
    // a present `n` proves the other three.
    if (!n) {
        c.complete = false;
        c.size = size.value_or(0);
        c.colour = colour.value_or(0);
        return c;
    }
    c.size = *size;
    c.colour = *colour;
    const size_t declared = *n;
    std::string_view text = in.take(declared);
    // The 16-bit length limits the text shown, while the 32-bit one decides how far the cursor
    // moves. With 3 and 5, three bytes are kept and pictures start after the fifth.
    c.text = std::string(text.substr(0, std::min<size_t>(*l, text.size())));
    if (text.size() < declared) {
        c.complete = false;
        return c;
    }
    if (c.kind == kind_pictures) read_pictures(in, c);
    return c;
}

namespace {
// Bytes of the character starting at text[i].
size_t char_size(std::string_view text, size_t i) {
    const auto b = static_cast<uint8_t>(text[i]);
    // A CR LF pair counts as one character, so no cut or offset falls between its halves.
    if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return 2;
    // A lead byte at the very end counts as one byte, which keeps callers' positions from passing
    // the end of the text.
    if (b >= 0x81 && b <= 0xFE && i + 1 < text.size()) return 2;
    return 1;
}
}  // namespace

size_t gbk_char_count(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i += char_size(text, i)) ++n;
    return n;
}

// Walks from the start because character widths vary; an n beyond the character count gives
// text.size().
size_t gbk_char_offset(std::string_view text, size_t n) {
    size_t i = 0;
    for (; i < text.size() && n > 0; --n) i += char_size(text, i);
    return i;
}

std::string_view gbk_cut(std::string_view text, size_t max_bytes) {
    size_t i = 0;
    while (i < text.size()) {
        size_t next = i + char_size(text, i);
        // Stops before a character that would cross the limit: "a", CR LF and a two-byte character
        // cut at 4 leave 3 bytes. The result is a view into the caller's text.
        if (next > max_bytes) break;
        i = next;
    }
    return text.substr(0, i);
}

}  // namespace shell
