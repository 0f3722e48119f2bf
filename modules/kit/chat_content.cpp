/*
 * Parses the binary content of one chat message and tidies its line ends. read_chat_content()
 * reads the format, then the kind, and fills a ChatContent through one Reader whose position moves
 * on with each field. Lengths in the data are cut to the bytes really there, so a shortened
 * message still shows what arrived. Picture positions count characters and earlier pictures
 * together, and one_break_per_line_end() relies on that when it removes characters.
 */
#include "chat_content.h"

#include <algorithm>

#include "kit.h"

namespace qzkit {

namespace {

// Big-endian reads that stop at the end.
struct Reader {
    const std::string& s;
    size_t at = 0;
    bool has(size_t n) const { return at + n <= s.size(); }
    // Does no bounds check of its own: has(n) must have held first. The bytes 01 02 read as 258.
    uint32_t u(size_t n) {
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
        at += n;
        return v;
    }
};

// A picture record; nothing when the record ends early or makes no sense.
std::optional<ChatPicture> read_picture(Reader& r) {
    if (!r.has(24)) return std::nullopt;
    ChatPicture p;
    p.position = static_cast<int>(r.u(4));
    const uint32_t bytes = r.u(4), width = r.u(4), height = r.u(4), line = r.u(4);
    r.u(4);
    // The side limit keeps a decoded image to 4096 * 4096 * 4 bytes, 64 MiB.
    if (!r.has(bytes) || width == 0 || height == 0 || width > 4096 || height > 4096)
        return std::nullopt;
    const uint64_t pixels = uint64_t{width} * height;
    // The pixel size follows from the byte count: a 2 x 2 picture has 4 bytes a pixel when bytes
    // is 16, 3 when it is 12, and is refused otherwise.
    const int depth = bytes == pixels * 4 ? 4 : bytes == pixels * 3 ? 3 : 0;
    if (depth == 0 || line < width * depth ||
        uint64_t{line} * (height - 1) + uint64_t{width} * depth > bytes)
        return std::nullopt;
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32);
    const auto* data = reinterpret_cast<const unsigned char*>(r.s.data() + r.at);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char* px = data + uint64_t{y} * line + uint64_t{x} * depth;
            // Pixels are stored blue, green, red; a fourth byte is ignored and the image is
            // opaque.
            image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgb(px[2], px[1], px[0]));
        }
    r.at += bytes;
    p.image = image;
    return p;
}

}  // namespace

std::optional<ChatContent> read_chat_content(const std::string& content) {
    Reader r{content};
    if (!r.has(2)) return std::nullopt;
    ChatContent m;
    const uint32_t format = r.u(2);
    if (format == 1) {
        m.text = from_gbk(std::string_view(content).substr(2));
        return m;
    }
    if (format != 2 || !r.has(2)) return std::nullopt;
    const uint32_t kind = r.u(2);
    if (kind == 2) {
        if (!r.has(12)) return std::nullopt;
        r.u(4);
        r.u(4);
        const uint32_t n = std::min<uint32_t>(r.u(4), static_cast<uint32_t>(content.size() - r.at));
        m.kind = ChatContent::file_offer;
        m.text = from_gbk(std::string_view(content).substr(r.at, n));
        r.at += n;
        m.offer_size = r.has(4) ? r.u(4) : 0;
        return m;
    }
    if (kind != 1 && kind != 3) return std::nullopt;
    if (!r.has(12)) return std::nullopt;
    m.kind = ChatContent::styled_text;
    // Capping at 1000 before the cast keeps a huge number from turning negative: 4000000000
    // becomes 35, not 11.
    m.size = std::clamp(static_cast<int>(std::min<uint32_t>(r.u(4), 1000)), 11, 35);
    m.colour = r.u(4);
    const uint32_t l = r.u(2);
    const uint32_t n = r.has(4) ? r.u(4) : 0;
    // The text is the shortest of both lengths and the rest of the content, while the step below
    // skips n: with l = 5 and n = 8, five bytes are shown and the pictures start after eight.
    const size_t body = std::min<size_t>({l, n, content.size() - r.at});
    m.text = from_gbk(std::string_view(content).substr(r.at, body));
    r.at += std::min<size_t>(n, content.size() - r.at);
    // A record that cannot be read ends the pictures, since the start of the next is unknown; the
    // text and earlier pictures stay.
    while (kind == 3 && m.pictures.size() < 100) {
        auto p = read_picture(r);
        if (!p) break;
        p->position = std::clamp(
            p->position, 0, static_cast<int>(m.text.size()) + static_cast<int>(m.pictures.size()));
        m.pictures.push_back(std::move(*p));
    }
    return m;
}

// Walks text and pictures as one sequence. "a\r\nb" with a picture at 3 becomes "a\nb" with the
// picture at 2.
void one_break_per_line_end(ChatContent& c) {
    QString text;
    int taken = 0;
    size_t next = 0;
    int from_text = 0;
    const int total = static_cast<int>(c.text.size() + c.pictures.size());
    for (int i = 0; i < total; ++i) {
        if (next < c.pictures.size() && c.pictures[next].position == i) {
            c.pictures[next++].position -= taken;
        } else if (from_text < c.text.size()) {
            const QChar ch = c.text[from_text++];
            if (ch == u'\r' && from_text < c.text.size() && c.text[from_text] == u'\n') {
                // The dropped '\r' still uses up its index i, so later pictures are matched by
                // their old positions. A lone '\r' is kept.
                ++taken;
                continue;
            }
            text += ch;
        }
    }
    c.text = text;
}

}  // namespace qzkit
