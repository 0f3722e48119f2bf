// Chat contents as the chat windows send them (format 1 plain text; format 2 styled text,
// text with pictures, or a file offer), read without trusting the peer that wrote them.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzkit {

struct ChatPicture {
    int position = 0;  // character index in the text
    QImage image;
};

struct ChatContent {
    enum Kind { plain_text, styled_text, file_offer } kind = plain_text;
    QString text;
    int size = 0;         // font size number, kept to 11..35
    uint32_t colour = 0;  // COLORREF 0x00BBGGRR
    std::vector<ChatPicture> pictures;
    int64_t offer_size = 0;  // offer: text holds the file name
};

// Nothing for a format or kind that shows nothing.
std::optional<ChatContent> read_chat_content(const std::string& content);

// Typed line ends arrive as "\r\n", and a text view breaks the line at '\r' and at '\n'
// alike: one break each, the pictures moved up by the characters taken out before them.
void one_break_per_line_end(ChatContent& c);

}  // namespace qzkit
