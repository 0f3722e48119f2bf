// The rules of the conversation history: the own server's answer read as messages, and the
// chat contents they carry, read without trusting the peer that wrote them.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qzmodule.h"

namespace history {

struct Picture {
    int position = 0;  // character index in the text
    QImage image;
};

struct Message {
    int64_t time = 0;
    bool sent = false;  // by the session's own user
    enum Kind { plain_text, styled_text, file_offer } kind = plain_text;
    QString text;
    int size = 0;          // font size number, kept to 11..35
    uint32_t colour = 0;   // COLORREF 0x00BBGGRR
    std::vector<Picture> pictures;
    int64_t offer_size = 0;  // offer: text holds the file name
};

// A chat content; nothing for a format or kind that shows nothing.
std::optional<Message> read_content(const std::string& content);
// One text of the server's answer: "time<TAB>sent<TAB>hex content".
std::optional<Message> read_answer_line(std::string_view line);
// What a search looks at: the text, and for an offer the file name.
bool contains(const Message& m, const QString& query);
// "yyyy-MM-dd" of a message's local day.
QString day_of(const Message& m);

// The session user's conversation with the party the record names, as the own server kept
// it; nothing when it could not be asked (the host showed why).
std::optional<std::vector<Message>> load(const qz_history_record& party);

}  // namespace history
