/*
 * Turns the server's answer into messages. load() asks the host's list slot for the party's texts
 * and passes each one to read_answer_line(), which splits off time and sender flag, decodes the
 * hex and gives the bytes to read_content() for parsing. A text that fails at one of these steps
 * is left out while the others stay.
 */
#include "conversation.h"

#include <QDateTime>
#include <algorithm>
#include <charconv>

#include "kit.h"

namespace history {

std::optional<Message> read_content(const std::string& content) {
    auto c = qzkit::read_chat_content(content);
    if (!c) return std::nullopt;
    qzkit::one_break_per_line_end(*c);
    Message m;
    static_cast<qzkit::ChatContent&>(m) = std::move(*c);
    return m;
}

std::optional<Message> read_answer_line(std::string_view line) {
    // "60<TAB>1<TAB>00014869" gives a = 2 and b = 4: time 60, sent, and the bytes 00 01 48 69, a
    // format 1 content reading "Hi".
    const size_t a = line.find('\t');
    const size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    int64_t time = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + a, time);
    // The number must fill the whole field, so an empty time or "12x" is refused.
    if (ec != std::errc() || end != line.data() + a) return std::nullopt;
    const std::string_view hex = line.substr(b + 1);
    if (hex.size() % 2) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [e2, ec2] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec2 != std::errc() || e2 != hex.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(v));
    }
    auto m = read_content(bytes);
    if (!m) return std::nullopt;
    m->time = time;
    m->sent = line.substr(a + 1, b - a - 1) == "1";
    return m;
}

std::optional<std::vector<Message>> load(const qz_history_record& party) {
    auto list = qzkit::slot<qz_string_list_fn>(QZ_SLOT_STRING_LIST);
    // Both slots are needed before asking, as a list that cannot be released must not be fetched.
    auto release = qzkit::slot<qz_release_string_list_fn>(QZ_SLOT_RELEASE_STRING_LIST);
    if (!list || !release) return std::nullopt;
    const std::string who = std::to_string(party.server_id) + "\t" +
                            qzkit::field_bytes(party.division, sizeof party.division) + "\t" +
                            std::to_string(party.user_id);
    char** texts = nullptr;
    int32_t count = 0;
    if (!list(nullptr, "qz.history", who.c_str(), nullptr, 0, &texts, &count)) return std::nullopt;
    std::vector<Message> out;
    for (int32_t i = 0; texts && i < count && texts[i]; ++i)
        if (auto m = read_answer_line(texts[i])) out.push_back(std::move(*m));
    // The messages hold their own copies by now, so the host's texts can go.
    release(texts);
    return out;
}

}  // namespace history
