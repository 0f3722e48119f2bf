/*
 * Writes each kept message as one row of a log table and reads a conversation back from it. Rows
 * are found by the owner and the partner's server, division and user, which the index covers; the
 * constructor creates table and index, so both methods can count on them. Content goes in as hex
 * and is handed out unchanged.
 */
#include "server/work/chat_history.h"

#include <charconv>

#include "server/net/crypto.h"

namespace qzserver {

namespace {

// The whole of s must be one decimal int32: "17" passes, while "17x", "+17", an empty text and a
// value out of range fail.
bool number(std::string_view s, int32_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

ChatHistory::ChatHistory(Database& db) : db_(db) {
    db_.script(
        "create table if not exists qz_chat_log (id integer primary key autoincrement,"
        " owner_div text not null, owner_user integer not null, partner_server integer not null,"
        " partner_div text not null, partner_user integer not null, sent integer not null,"
        " time integer not null, content text not null);"
        "create index if not exists qz_chat_log_owner on qz_chat_log (owner_div, owner_user,"
        " partner_server, partner_user);");
}

void ChatHistory::keep(const UserKey& owner, const ChatParty& partner, bool sent, int32_t time,
                       const std::string& content) {
    // Hex keeps tabs inside the content from splitting the fields of an answer.
    db_.execute(
        "insert into qz_chat_log (owner_div, owner_user, partner_server, partner_div,"
        " partner_user, sent, time, content) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {owner.division, int64_t{owner.user_id}, int64_t{partner.server_id}, partner.division,
         int64_t{partner.user_id}, int64_t{sent ? 1 : 0}, int64_t{time}, hex(content)});
}

std::vector<std::string> ChatHistory::answer(const UserKey& owner, std::string_view partner) {
    std::vector<std::string> out;
    std::vector<std::string_view> parts;
    // Splits at each tab and keeps empty fields, so an empty text still gives one part.
    for (size_t from = 0;;) {
        size_t tab = partner.find('\t', from);
        parts.push_back(partner.substr(from, tab == std::string_view::npos ? tab : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
    }
    ChatParty p;
    if (parts.size() != 3 || !number(parts[0], p.server_id) || !number(parts[2], p.user_id))
        return out;
    p.division = std::string(parts[1]);
    // The inner query picks the newest rows by id; the outer one turns them back to oldest first.
    auto rows = db_.query(
        "select time, sent, content from (select id, time, sent, content from qz_chat_log"
        " where owner_div = ?1 and owner_user = ?2 and partner_server = ?3 and partner_div = ?4"
        " and partner_user = ?5 order by id desc limit ?6) latest order by id",
        {owner.division, int64_t{owner.user_id}, int64_t{p.server_id}, p.division,
         int64_t{p.user_id}, max_history_answer});
    for (const auto& r : rows)
        out.push_back(text_of(r[0]) + "\t" + text_of(r[1]) + "\t" + text_of(r[2]));
    return out;
}

}  // namespace qzserver
