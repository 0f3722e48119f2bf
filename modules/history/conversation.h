// The rules of the conversation history: the own server's answer read as messages, and the
// chat contents they carry, read without trusting the peer that wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_content.h"
#include "qzmodule.h"

namespace history {

// A message of the conversation: its content, when and by whom it was sent.
struct Message : qzkit::ChatContent {
    int64_t time = 0;
    bool sent = false;  // by the session's own user
};

// A chat content; nothing for a format or kind that shows nothing.
std::optional<Message> read_content(const std::string& content);
// One text of the server's answer: "time<TAB>sent<TAB>hex content".
std::optional<Message> read_answer_line(std::string_view line);

// The session user's conversation with the party the record names, as the own server kept
// it; nothing when it could not be asked (the host showed why).
std::optional<std::vector<Message>> load(const qz_history_record& party);

}  // namespace history
