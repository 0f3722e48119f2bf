/*
 * Writes a conversation into a QTextDocument and reads typed input back out of one. GBK text
 * passes through view_text, where a line break shrinks to one document position, and typed_message
 * counts breaks the same way, so picture positions agree on both sides. Messages leave cursors and
 * their raw content in entries_, through which a link found by its href leads back to the message
 * that holds it. Task lines stay in lines_ from add_task_line until finish_task_line. On the way
 * out, fit_pictures works on the pictures that typed_message collected.
 */
#include "ui/chat/chat_view.h"

#include <QTextBlock>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "shell/chat/chat_rules.h"

namespace ui {

// Red sits in the lowest byte and blue in the third, the reverse of the usual RRGGBB: 0xFF0000
// gives QColor(0, 0, 255), the blue that finish_task_line uses for its links.
QColor colour_of(int32_t colorref) {
    return QColor(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
}

int32_t colorref_of(const QColor& c) {
    return c.red() | c.green() << 8 | c.blue() << 16;
}

QTextCharFormat chat_format(int32_t twips, int32_t colorref) {
    QTextCharFormat f;
    f.setFontFamilies({QString::fromUtf8(shell::chat_face), QStringLiteral("WenQuanYi Micro Hei"),
                       QStringLiteral("Noto Sans CJK SC")});
    // A twip is a twentieth of a point, so 225 becomes 11.25 pt.
    f.setFontPointSize(twips / 20.0);
    f.setForeground(colour_of(colorref));
    f.setFontWeight(QFont::Normal);
    f.setFontItalic(false);
    f.setFontUnderline(false);
    return f;
}

QString view_text(std::string_view gbk) {
    QString t = QString::fromStdString(platform::utf8_lossy(gbk));
    // Pairs go before lone returns: the other way round, "a\r\nb" would turn into "a\n\nb" and
    // show an extra empty line.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return t;
}

ConversationDocument::ConversationDocument(QTextDocument* doc) : doc_(doc) {}

// characterCount includes the closing paragraph mark, so an empty document counts 1 and gives 0
// here.
int ConversationDocument::length() const {
    return doc_->characterCount() - 1;
}

QTextCursor ConversationDocument::at(int position) const {
    QTextCursor c(doc_);
    // QTextCursor ignores a position out of range and would stay at 0; clamping takes it to the
    // nearest end instead.
    c.setPosition(std::clamp(position, 0, length()));
    return c;
}

int ConversationDocument::append(std::string_view gbk, const QTextCharFormat& f) {
    QTextCursor c = at(length());
    const int start = c.position();
    c.insertText(view_text(gbk), f);
    return start;
}

int ConversationDocument::append_link(std::string_view gbk, QTextCharFormat f,
                                      const QString& href) {
    f.setAnchor(true);
    f.setAnchorHref(href);
    f.setFontUnderline(true);
    return append(gbk, f);
}

void ConversationDocument::add_text_message(const std::string& header, int32_t header_colour,
                                            const shell::ChatContent& c,
                                            const std::string& content) {
    const int start = length();
    append(header, chat_format(shell::header_twips, header_colour));
    const int body_start = length();
    const QTextCharFormat body =
        chat_format(shell::twips_of_size(shell::shown_size(c.size)), c.colour);
    append(c.text, body);
    // Measured before the closing breaks go in, so a picture position past the text is clamped to
    // the end of the body, not below the blank line.
    int body_length = length() - body_start;
    append("\r\n\r\n", body);
    for (const auto& p : c.pictures) {
        QImage full = image_of(p);
        pictures_.push_back(full);
        const shell::PictureSize shown = shell::shown_picture_size(p.width, p.height);
        // Names count from 1 and grow together with pictures_, so qzpic:N stands for pictures_[N -
        // 1]; picture_at relies on this.
        const QUrl name(QStringLiteral("qzpic:%1").arg(++picture_names_));
        doc_->addResource(QTextDocument::ImageResource, name,
                          full.scaled(shown.width, shown.height));
        QTextImageFormat image;
        image.setName(name.toString());
        image.setWidth(shown.width);
        image.setHeight(shown.height);
        const int offset = std::clamp(p.position, 0, body_length);
        at(body_start + offset).insertImage(image);
        // Positions count the pictures before them. For "a", picture, "b", picture they are 1 and
        // 3: the body starts at length 2, grows to 3 with the first picture, and so lets the
        // second land after "b" instead of being clamped in front of it.
        ++body_length;
    }
    add_entry(start, content);
}

void ConversationDocument::add_entry(int start, std::string content) {
    // An empty range gets no entry: it has no last character for the second cursor to stand on.
    if (length() <= start) return;
    entries_.push_back({at(start), at(length() - 1), std::move(content)});
}

const std::string* ConversationDocument::entry_content(int a, int b) const {
    // Strict at both ends: an entry over [10, 30) has last at 29 and matches [11, 29), but neither
    // [10, 29) nor [11, 30). A link is found only with entry text on both sides of it.
    for (const auto& e : entries_)
        if (e.start.position() < a && b < e.last.position() + 1) return &e.content;
    return nullptr;
}

QTextCursor ConversationDocument::link_cursor(const QString& href) const {
    const auto [a, b] = link_range(href);
    if (a == b) return {};
    QTextCursor c = at(a);
    c.setPosition(b, QTextCursor::KeepAnchor);
    return c;
}

void ConversationDocument::remove_link(const QTextCursor& range) {
    if (range.isNull() || !range.hasSelection()) return;
    remove_link(range.selectionStart(), range.selectionEnd());
}

// Runs from the first fragment with this href to the end of the last one, whatever lies between,
// so two links in a document must not share an href.
std::pair<int, int> ConversationDocument::link_range(const QString& href) const {
    int a = -1, b = -1;
    for (QTextBlock block = doc_->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.charFormat().isAnchor() || f.charFormat().anchorHref() != href) continue;
            if (a < 0) a = f.position();
            b = f.position() + f.length();
        }
    }
    return a < 0 ? std::pair{0, 0} : std::pair{a, b};
}

void ConversationDocument::remove_link(int a, int b) {
    remove_link(a, b, chat_format(shell::offer_name_twips, 0));
}

void ConversationDocument::remove_link(int a, int b, const QTextCharFormat& plain) {
    QTextCursor c = at(a);
    c.setPosition(std::clamp(b, 0, length()), QTextCursor::KeepAnchor);
    // This replaces the whole format instead of merging into it, which is what takes away the
    // anchor and its href along with the underline.
    c.setCharFormat(plain);
}

int64_t ConversationDocument::add_task_line(const std::string& line) {
    const QString t = view_text(line);
    const int start = length();
    at(start).insertText(t, chat_format(shell::header_twips, shell::colour_task_line));
    QTextCursor range = at(start);
    // The line must end in a break. "x\r\n\r\n" is held as "x\n\n", size 3, and the range covers
    // the first two characters; with the last break outside, text appended at the end does not
    // move the range.
    range.setPosition(start + static_cast<int>(t.size()) - 1, QTextCursor::KeepAnchor);
    const int64_t id = next_line_++;
    lines_[id] = range;
    return id;
}

void ConversationDocument::replace_task_line(int64_t id, const std::string& line) {
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    QString t = view_text(line);
    // The final break is still in the document outside the range, so the new text must come
    // without its own.
    t.chop(1);
    QTextCursor& range = it->second;
    range.insertText(t, chat_format(shell::header_twips, shell::colour_task_line));
    // insertText replaces the selection and leaves the cursor collapsed after the new text. The
    // selection is rebuilt backwards from there, or the next update would insert beside this text
    // instead of replacing it.
    const int end = range.position();
    range.setPosition(end - static_cast<int>(t.size()));
    range.setPosition(end, QTextCursor::KeepAnchor);
}

int ConversationDocument::picture_at(int position) const {
    for (int p : {position, position - 1}) {
        if (p < 0 || p >= length()) continue;
        // charFormat describes the character before the cursor, so the one at p is read from p +
        // 1. The character after the caret is tried first, then the one before it.
        const QTextCharFormat f = at(p + 1).charFormat();
        if (!f.isImageFormat()) continue;
        const QString name = f.toImageFormat().name();
        if (!name.startsWith(QStringLiteral("qzpic:"))) continue;
        bool ok = false;
        const int n = name.mid(6).toInt(&ok);
        if (ok && n >= 1 && n <= static_cast<int>(pictures_.size())) return n - 1;
    }
    return -1;
}

void ConversationDocument::finish_task_line(int64_t id, const std::string& line,
                                            const std::vector<std::pair<QString, QString>>& links) {
    replace_task_line(id, line);
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    // Before the line's first break, which the range holds.
    QTextCursor end = at(it->second.selectionEnd() - 1);
    const QTextCharFormat plain = chat_format(shell::header_twips, shell::colour_task_line);
    for (const auto& [text, href] : links) {
        // The cursor moves past what it inserts, so the links follow one another in the given
        // order, still ahead of the break.
        end.insertText(QStringLiteral("  "), plain);
        QTextCharFormat f = chat_format(shell::header_twips, 0xFF0000);
        f.setAnchor(true);
        f.setAnchorHref(href);
        f.setFontUnderline(true);
        end.insertText(text, f);
    }
    // With the id forgotten, a late replace_task_line finds nothing and cannot overwrite the
    // links.
    lines_.erase(it);
}

QString ConversationDocument::task_line_text(int64_t id) const {
    auto it = lines_.find(id);
    return it == lines_.end() ? QString() : it->second.selectedText();
}

namespace {
std::string gbk_char(char32_t u, bool& unrepresentable) {
    // These are Qt's line and paragraph separators; a soft break inside a block arrives as U+2028.
    if (u == 0x2028 || u == 0x2029) return "\r\n";
    // Four bytes are the most one code point takes in UTF-8; the fifth stays 0 as the terminator.
    char utf8[5] = {};
    QString s = QString::fromUcs4(&u, 1);
    QByteArray b = s.toUtf8();
    std::copy_n(b.constData(), std::min<qsizetype>(b.size(), 4), utf8);
    try {
        return platform::gbk(utf8);
    } catch (const platform::TextError&) {
        unrepresentable = true;
        return "?";
    }
}
}  // namespace

TypedMessage typed_message(const QTextDocument& input) {
    TypedMessage m;
    int32_t index = 0;
    for (QTextBlock block = input.begin(); block.isValid(); block = block.next()) {
        // Breaks stand between blocks, so the first block has none before it. The two bytes "\r\n"
        // advance index by one, as view_text will on display.
        if (block != input.begin()) {
            m.text += "\r\n";
            ++index;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.charFormat().isImageFormat()) {
                const QString name = f.charFormat().toImageFormat().name();
                const QImage image =
                    input.resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
                // Neighbouring images with the same format share one fragment, so its length is
                // the number of pictures in it.
                for (int k = 0; k < f.length(); ++k) {
                    // Only what renders as a bitmap travels; the rest is left out with its place.
                    if (image.isNull() || m.pictures.size() >= shell::pictures_per_message)
                        continue;
                    m.pictures.push_back(travelling_picture(image, index));
                    ++index;
                }
                continue;
            }
            for (char32_t u : f.text().toUcs4()) {
                if (u == 0xFFFC) continue;
                m.text += gbk_char(u, m.unrepresentable);
                ++index;
            }
        }
    }
    return m;
}

shell::ChatPicture travelling_picture(const QImage& image, int32_t position) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    shell::ChatPicture p{position, argb.width(), argb.height(), {}};
    p.pixels.reserve(static_cast<size_t>(argb.width()) * argb.height() * 4);
    // Rows are packed without gaps, width × 4 bytes each: a 2 × 3 picture gives 24 bytes.
    for (int y = 0; y < argb.height(); ++y)
        p.pixels.append(reinterpret_cast<const char*>(argb.constScanLine(y)),
                        static_cast<size_t>(argb.width()) * 4);
    return p;
}

bool fit_pictures(TypedMessage& m, size_t limit) {
    auto size = [&] { return shell::text_content_size(m.text, m.pictures); };
    auto scale = [](shell::ChatPicture& p, double factor) {
        // A side never falls below 1. When rounding leaves both sides as they were, false tells
        // the loop below that this picture gained nothing.
        const int w = std::max(1, static_cast<int>(p.width * factor));
        const int h = std::max(1, static_cast<int>(p.height * factor));
        if (w == p.width && h == p.height) return false;
        // This QImage only borrows p.pixels; the scaled copy is complete before the assignment
        // replaces that buffer.
        QImage full(reinterpret_cast<const uchar*>(p.pixels.data()), p.width, p.height, p.width * 4,
                    QImage::Format_ARGB32);
        p = travelling_picture(full.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                               p.position);
        return true;
    };
    for (auto& p : m.pictures) {
        const int side = std::max(p.width, p.height);
        if (side > shell::picture_side_limit)
            scale(p, static_cast<double>(shell::picture_side_limit) / side);
    }
    size_t pixels = 0;
    for (const auto& p : m.pictures) pixels += p.pixels.size();
    // The pixels shrink with the square of the factor; a little more each round, since
    // sides are whole.
    for (int round = 0; size() > limit && pixels > 0 && round < 16; ++round) {
        const size_t fixed = size() - pixels;
        // What is not pixels cannot shrink. If it fills the limit alone, no scaling helps, and the
        // subtraction below would wrap. The pictures may already have been reduced by then.
        if (fixed >= limit) return false;
        // With 250,000 bytes of room for 1,000,000 bytes of pixels the factor is 0.5 × 0.98 =
        // 0.49: a 500 × 500 picture becomes 245 × 245, or 240,100 bytes.
        const double factor =
            std::sqrt(static_cast<double>(limit - fixed) / static_cast<double>(pixels)) * 0.98;
        bool changed = false;
        for (auto& p : m.pictures) changed |= scale(p, factor);
        if (!changed) break;
        pixels = 0;
        for (const auto& p : m.pictures) pixels += p.pixels.size();
    }
    // A message without pictures skips the loop and is judged here by its text alone.
    return size() <= limit;
}

QImage image_of(const shell::ChatPicture& p) {
    // Peers send 32-bit pixels whose fourth byte is often 0: they are shown opaque.
    QImage image(p.width, p.height, QImage::Format_RGB32);
    // Reads width × height × 4 bytes, so p.pixels must hold at least that many.
    for (int y = 0; y < p.height; ++y)
        std::copy_n(p.pixels.data() + static_cast<size_t>(y) * p.width * 4,
                    static_cast<size_t>(p.width) * 4, reinterpret_cast<char*>(image.scanLine(y)));
    return image;
}

}  // namespace ui
