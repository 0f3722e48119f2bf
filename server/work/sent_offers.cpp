/*
 * Keeps a row for each file offer a user of this server has sent and reports what became of them.
 * An offer is stored with the recipient's server and the record id there, and listing a user's
 * offers joins local receipts for recipients here and asks the other servers for the rest. The
 * same code stands at both ends of that question: one half builds it and reads the reply, the
 * other answers it from t_recv_files. States learned from elsewhere are written back, so the table
 * serves as the fallback when a server does not answer.
 */
#include "server/work/sent_offers.h"

#include <charconv>
#include <map>

#include "server/work/fan_out.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

// Bounds how long a listing waits for other servers; past it the stored states are shown.
constexpr auto states_limit = std::chrono::milliseconds(2000);
// The reply of offer_states must fit a reply payload.
constexpr int32_t max_asked = static_cast<int32_t>(peer_payload_limit / 4);

std::string be32(int32_t v) {
    std::string s(4, '\0');
    wsclient::put_int32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

// A text field of the answer: tabs and line ends would split it.
std::string field(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

// Safe to repeat at each start, since existing tables and rows are kept. The index matches the
// owner filter that answer() uses.
SentOffers::SentOffers(const WorkPlace& place) : place_(place) {
    place_.scopes.main().script(R"SQL(
create table if not exists qz_offer_out (id integer primary key, div text not null,
  user_id integer not null, file_id integer not null, to_server integer not null,
  to_div text not null, to_user integer not null, to_name text, record_id integer not null,
  state integer not null default 0, created integer);
create index if not exists qz_offer_out_user on qz_offer_out (div, user_id);
)SQL");
}

// State is not inserted, so a new offer starts at the column default 0. The record id belongs to
// the recipient's server and means nothing without to_server beside it.
void SentOffers::record(const UserKey& owner, int32_t file_id, const OfferRecipient& to,
                        int32_t record_id, int32_t time) {
    place_.scopes.main().execute(
        "insert into qz_offer_out (div, user_id, file_id, to_server, to_div, to_user, to_name,"
        " record_id, created) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {owner.division, int64_t{owner.user_id}, int64_t{file_id}, int64_t{to.server_id},
         to.division, int64_t{to.user_id}, to.name, int64_t{record_id}, int64_t{time}});
}

std::vector<std::string> SentOffers::answer(const UserKey& owner, std::string_view file) {
    // -1 stands for no file filter; the query tests for it as ?3 = -1.
    int64_t file_id = -1;
    if (!file.empty()) {
        auto [end, ec] = std::from_chars(file.data(), file.data() + file.size(), file_id);
        // The whole text must be a number: "12x" stops the parse after 12 and yields an empty
        // list, not the offers of file 12.
        if (ec != std::errc() || end != file.data() + file.size()) return {};
    }
    auto& db = place_.scopes.main();
    // Own recipients' states straight from their rows; the others' as last read.
    auto rows = db.query(
        "select o.id, o.file_id, o.to_server, o.to_div, o.to_user, o.to_name, o.record_id,"
        " coalesce(r.state, o.state), o.created from qz_offer_out o left join t_recv_files r"
        " on o.to_server = ?4 and r.id = o.record_id and r.from_server_id = ?4"
        " where o.div = ?1 and o.user_id = ?2 and (?3 = -1 or o.file_id = ?3)"
        " order by o.id desc limit ?5",
        {owner.division, int64_t{owner.user_id}, file_id, int64_t{place_.server_id},
         max_sent_answer});

    struct Line {
        int64_t id;
        int32_t file_id, server, user, record, state;
        std::string division, name;
        int64_t time;
    };
    std::vector<Line> lines;
    std::map<int32_t, std::vector<size_t>> asked;  // other server -> its lines
    for (const auto& r : rows) {
        Line l{int_of(r[0]),
               static_cast<int32_t>(int_of(r[1])),
               static_cast<int32_t>(int_of(r[2])),
               static_cast<int32_t>(int_of(r[4])),
               static_cast<int32_t>(int_of(r[6])),
               static_cast<int32_t>(int_of(r[7])),
               text_of(r[3]),
               text_of(r[5]),
               int_of(r[8])};
        // The index is taken before the push, so it is the position this line is about to get.
        if (l.server != place_.server_id) asked[l.server].push_back(lines.size());
        lines.push_back(std::move(l));
    }
    std::map<int32_t, std::string> questions;
    for (const auto& [server, which] : asked) {
        // Three offers to one server make a 16-byte question: the count, then three record ids.
        // The reply carries no ids, so its states are matched by this order.
        std::string q = be32(static_cast<int32_t>(which.size()));
        for (size_t i : which) q += be32(lines[i].record);
        questions[server] = std::move(q);
    }
    auto replies = ask_servers(place_, Delivery::offer_states, questions, states_limit);
    for (const auto& [server, which] : asked) {
        const auto& reply = replies[server];
        // A missing, refused or wrongly sized reply leaves that server's lines at their stored
        // states. The size check also keeps the reads below inside the payload.
        if (!reply || reply->status != status_ok || reply->payload.size() != which.size() * 4)
            continue;
        const auto* p = reinterpret_cast<const uint8_t*>(reply->payload.data());
        for (size_t k = 0; k < which.size(); ++k) {
            int32_t state = 0;
            wsclient::get_int32(p + 4 * k, state);
            Line& l = lines[which[k]];
            // The -1 that receive() sends for a record it does not find falls out here, so the
            // last known state stays.
            if (state < 0 || state > 2 || state == l.state) continue;
            l.state = state;
            db.execute("update qz_offer_out set state = ?1 where id = ?2", {int64_t{state}, l.id});
        }
    }

    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines)
        out.push_back(std::to_string(l.file_id) + "\t" + std::to_string(l.server) + "\t" +
                      field(l.division) + "\t" + std::to_string(l.user) + "\t" +
                      std::to_string(l.state) + "\t" + std::to_string(l.time) + "\t" +
                      field(l.name));
    return out;
}

std::optional<std::string> SentOffers::receive(const Delivered& d) {
    if (d.kind != Delivery::offer_states) return std::nullopt;
    try {
        wsclient::BodyReader in(d.body.data(), d.body.size());
        const int32_t count = in.int32();
        // The body must hold exactly the ids it announces: a count of 3 needs 12 more bytes.
        if (count < 0 || count > max_asked || in.remaining() != static_cast<size_t>(count) * 4)
            return std::nullopt;
        std::string out;
        out.reserve(static_cast<size_t>(count) * 4);
        auto& db = place_.scopes.main();
        for (int32_t i = 0; i < count; ++i) {
            int32_t id = in.int32();
            // Only the caller's own offers: a server asks for its own users' records.
            auto rows =
                db.query("select state from t_recv_files where id = ?1 and from_server_id = ?2",
                         {int64_t{id}, int64_t{d.caller}});
            // Unknown ids and other servers' records both give -1, which keeps a slot for each id
            // so the positions still line up.
            out += be32(rows.empty() ? -1 : static_cast<int32_t>(int_of(rows[0][0])));
        }
        return out;
    } catch (const wsclient::QZException&) {
        return std::nullopt;
    }
}

}  // namespace qzserver
