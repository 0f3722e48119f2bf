#include "server/work/offers.h"

#include <ctime>

#include "server/net/log.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace qzserver {

namespace {

constexpr int32_t code_chat = 0x50001;
constexpr int32_t code_new_file = 0x50013;
constexpr int32_t result_accepted = 0, result_refused = 1, result_unreachable = 2;

constexpr size_t max_code = 64;
constexpr size_t max_name = 256;
constexpr size_t max_md5 = 64;
constexpr size_t max_remark = 4096;
constexpr size_t max_chat_content = wsclient::chat_content_limit;

int32_t now() {
    return static_cast<int32_t>(std::time(nullptr));
}

}  // namespace

// The fields of 0x50015 and 0x50013, in wire order.
struct Offers::Offer {
    int32_t to_server = 0;
    std::string to_division;
    int32_t to_user = 0;
    std::string to_name;
    int32_t from_server = 0;
    std::string from_division;
    int32_t from_user = 0;
    std::string from_name;
    int32_t file_id = 0;
    int32_t file_server = 0;
    std::string file_name;
    std::string md5;
    int32_t size = 0;
    std::string remark;
    int32_t time = 0;
    int32_t sent_file_id = 0;
    int32_t send_msg_id = 0;
    int32_t reserved = 0;
    int32_t folder = 0;

    template <class In>
    void read(In& in) {
        to_server = in.int32();
        to_division = in.string(max_code);
        to_user = in.int32();
        to_name = in.string(max_name);
        from_server = in.int32();
        from_division = in.string(max_code);
        from_user = in.int32();
        from_name = in.string(max_name);
        file_id = in.int32();
        file_server = in.int32();
        file_name = in.string(max_name);
        md5 = in.string(max_md5);
        size = in.int32();
        remark = in.string(max_remark);
        time = in.int32();
        sent_file_id = in.int32();
        send_msg_id = in.int32();
        reserved = in.int32();
        folder = in.int32();
    }
    void write(Reply& r) const {
        r.int32(to_server).string(to_division).int32(to_user).string(to_name);
        r.int32(from_server).string(from_division).int32(from_user).string(from_name);
        r.int32(file_id).int32(file_server).string(file_name).string(md5).int32(size);
        r.string(remark).int32(time).int32(sent_file_id).int32(send_msg_id).int32(reserved);
        r.int32(folder);
    }
};

namespace {

// BodyReader with the limits of FrameReader, for bodies relayed by another server.
struct LimitedReader {
    wsclient::BodyReader r;
    int32_t int32() { return r.int32(); }
    std::string string(size_t max) {
        std::string s = r.string();
        if (s.size() > max) throw WireError("field too long");
        return s;
    }
};

}  // namespace

Offers::Offers(const WorkPlace& place)
    : place_(place), history_(place_.scopes.main()), sent_(place_) {
    auto& db = place_.scopes.main();
    db.script(R"SQL(
create table if not exists qz_sent_file (id integer primary key, div text not null,
  user_id integer not null, file_id integer not null, file_name text, md5 text,
  size integer, remark text, flag integer, folder integer, created integer);
create index if not exists qz_sent_file_user on qz_sent_file (div, user_id);
)SQL");
    // An offer whose file this server no longer stores cannot be fetched any more.
    std::string mark =
        "update t_recv_files set del_flag = 1 where file_id = old.id and"
        " from_server_id = " +
        std::to_string(place_.server_id) + ";";
    if (db.dialect() == Database::Dialect::sqlite) {
        db.script(
            "create trigger if not exists qz_offer_file_gone after delete on SYS_UPFILE"
            " begin " +
            mark + " end;");
    } else {
        // Runs as the tables' owner: the user who deletes the file may not see the offers.
        db.script(
            "create or replace function qz_offer_file_gone() returns trigger language plpgsql"
            " security definer set search_path from current as $$ begin " +
            mark +
            " return old; end $$; create or replace trigger qz_offer_file_gone after delete"
            " on SYS_UPFILE for each row execute function qz_offer_file_gone();");
    }
}

bool Offers::queue(const UserKey& to, const std::string& body) {
    return place_.notices.push(to, body, now());
}

bool Offers::register_sent_file(const Requester& r, FrameReader& in) {
    std::string division = in.string(max_code);
    int32_t user_id = in.int32();
    int32_t file_id = in.int32();
    std::string file_name = in.string(max_name);
    std::string md5 = in.string(max_md5);
    int32_t size = in.int32();
    std::string remark = in.string(max_remark);
    in.int32();  // reserved
    in.int32();  // reserved
    int32_t flag = in.int32();
    int32_t folder = in.int32();

    const UserKey& me = r.session->user;
    auto& db = place_.scopes.main();
    int32_t result = result_refused;
    int64_t id = 0;
    auto file = db.query("select md5sum from SYS_UPFILE where id = ?1", {int64_t{file_id}});
    // A user registers files in the own name only, and only files this server holds.
    if (division == me.division && user_id == me.user_id && !file.empty() &&
        text_of(file[0][0]) == md5) {
        id = db.insert(
            "insert into qz_sent_file (div, user_id, file_id, file_name, md5, size, remark, flag,"
            " folder, created) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            {me.division, int64_t{me.user_id}, int64_t{file_id}, file_name, md5, int64_t{size},
             remark, int64_t{flag}, int64_t{folder}, int64_t{now()}});
        result = result_accepted;
    }
    return Reply().int32(result).int32(static_cast<int32_t>(id)).send(r.socket, r.max_trans);
}

std::optional<int32_t> Offers::store_offer(const Offer& o) {
    if (!place_.accounts.find(o.to_division, o.to_user)) return std::nullopt;
    auto& db = place_.scopes.main();
    std::optional<int32_t> id;
    try {
        db.transaction([&] {
            db.execute(
                "insert into t_recv_files (to_div, to_user_id, from_server_id, from_div, "
                "from_user_id,"
                " from_user_name, file_id, file_md5, file_name, file_size, type, remark, created)"
                " values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                {o.to_division, int64_t{o.to_user}, int64_t{o.from_server}, o.from_division,
                 int64_t{o.from_user}, o.from_name, int64_t{o.file_id}, o.md5, o.file_name,
                 int64_t{o.size}, int64_t{o.folder ? 1 : 0}, o.remark, int64_t{o.time}});
            int64_t row = db.last_insert_id();
            db.execute("update t_recv_files set send_msg_id = ?1 where id = ?1", {row});
            id = static_cast<int32_t>(row);
            // Its notice in the same commit.
            Offer notice = o;
            notice.send_msg_id = *id;
            Reply body;
            body.int32(code_new_file);
            notice.write(body);
            if (!queue({o.to_division, o.to_user}, body.body()))
                log_line("new-file notice for " + o.to_division + "/" + std::to_string(o.to_user) +
                         " dropped: queue full");
        });
    } catch (const DbError& e) {
        // Neither the offer nor its notice was stored: the sender is told it was not taken.
        log_line(std::string("offer not stored: ") + e.what());
        return std::nullopt;
    }
    return id;
}

bool Offers::deliver_offer(const Requester& r, FrameReader& in) {
    Offer o;
    o.read(in);
    const Session& me = *r.session;
    // The session says who sends, and this server holds the file.
    o.from_server = place_.server_id;
    o.from_division = me.user.division;
    o.from_user = me.user.user_id;
    o.from_name = me.user_name;
    o.file_server = place_.server_id;
    o.time = now();
    o.send_msg_id = 0;

    auto sent = place_.scopes.main().query(
        "select file_id, md5 from qz_sent_file where id = ?1 and div = ?2 and user_id = ?3",
        {int64_t{o.sent_file_id}, me.user.division, int64_t{me.user.user_id}});
    int32_t result = result_refused;
    int32_t send_msg_id = 0;
    // The registration must still name the stored file it was made for: a file deleted
    // since leaves nothing to offer.
    auto stored = place_.scopes.main().query("select md5sum from SYS_UPFILE where id = ?1",
                                             {int64_t{o.file_id}});
    if (!sent.empty() && int_of(sent[0][0]) == o.file_id && text_of(sent[0][1]) == o.md5 &&
        !stored.empty() && text_of(stored[0][0]) == o.md5) {
        if (o.to_server == place_.server_id) {
            if (auto id = store_offer(o)) {
                result = result_accepted;
                send_msg_id = *id;
            }
        } else {
            Reply body;
            o.write(body);
            auto reply = deliver_to(place_, o.to_server, Delivery::offer, body.body());
            if (!reply) {
                result = result_unreachable;
            } else if (reply->status == status_ok && reply->payload.size() == 4) {
                wsclient::get_int32(reinterpret_cast<const uint8_t*>(reply->payload.data()),
                                    send_msg_id);
                result = result_accepted;
            }
        }
    }
    if (result == result_accepted)
        sent_.record(me.user, o.file_id, {o.to_server, o.to_division, o.to_user, o.to_name},
                     send_msg_id, o.time);
    return Reply().int32(result).int32(send_msg_id).send(r.socket, r.max_trans);
}

bool Offers::set_state(const Requester& r, FrameReader& in) {
    int32_t state = in.int32();
    int32_t record_id = in.int32();
    int64_t changed = 0;
    if (state >= 0 && state <= 2) {
        changed = place_.scopes.main().execute(
            "update t_recv_files set state = ?1 where id = ?2 and to_div = ?3 and to_user_id = ?4",
            {int64_t{state}, int64_t{record_id}, r.session->user.division,
             int64_t{r.session->user.user_id}});
    }
    return Reply().int32(changed == 1 ? 1 : 0).send(r.socket, r.max_trans);
}

std::optional<int32_t> Offers::store_chat(int32_t to_server, const UserKey& to,
                                          const std::string& body) {
    if (to_server != place_.server_id || !place_.accounts.find(to.division, to.user_id))
        return std::nullopt;
    if (!queue(to, body)) return std::nullopt;
    return 0;
}

bool Offers::chat(const Requester& r, FrameReader& in) {
    int32_t to_server = in.int32();
    std::string to_division = in.string(max_code);
    int32_t to_user = in.int32();
    in.int32();           // from_server_id: the session says who sends
    in.string(max_code);  // from_division
    in.int32();           // from_user_id
    in.string(max_name);  // from_user_name
    std::string content = in.string(max_chat_content);
    in.int32();  // time: the server's clock decides
    int32_t extra = in.int32();

    const int32_t time = now();
    const Session& from = *r.session;
    Reply fields;
    fields.int32(to_server).string(to_division).int32(to_user);
    fields.int32(place_.server_id).string(from.user.division).int32(from.user.user_id);
    fields.string(from.user_name).string(content).int32(time).int32(extra);

    bool accepted = false;
    auto keep_sent = [&] {
        history_.keep(from.user, {to_server, to_division, to_user}, true, time, content);
    };
    if (to_server == place_.server_id) {
        // The notice and both histories in one commit.
        place_.scopes.main().transaction([&] {
            accepted = store_chat(to_server, {to_division, to_user},
                                  Reply().int32(code_chat).raw(fields.body()).body())
                           .has_value();
            if (!accepted) return;
            keep_sent();
            history_.keep({to_division, to_user},
                          {place_.server_id, from.user.division, from.user.user_id}, false, time,
                          content);
        });
    } else {
        auto reply = deliver_to(place_, to_server, Delivery::chat, fields.body());
        accepted = reply && reply->status == status_ok;
        if (accepted) keep_sent();
    }
    Reply answer;
    answer.int32(accepted ? 1 : 0).int32(accepted ? time : 0);
    return answer.send(r.socket, r.max_trans);
}

std::optional<std::string> Offers::receive(const Delivered& d) {
    try {
        LimitedReader in{wsclient::BodyReader(d.body.data(), d.body.size())};
        if (d.kind == Delivery::offer) {
            Offer o;
            o.read(in);
            // A server speaks for its own users and offers its own files only.
            if (o.from_server != d.caller || o.file_server != d.caller ||
                o.to_server != place_.server_id)
                return std::nullopt;
            auto id = store_offer(o);
            if (!id) return std::nullopt;
            std::string payload(4, '\0');
            wsclient::put_int32(reinterpret_cast<uint8_t*>(payload.data()), *id);
            return payload;
        }
        if (d.kind == Delivery::chat) {
            int32_t to_server = in.int32();
            std::string to_division = in.string(max_code);
            int32_t to_user = in.int32();
            int32_t from_server = in.int32();
            std::string from_division = in.string(max_code);
            int32_t from_user = in.int32();
            in.string(max_name);
            std::string content = in.string(max_chat_content);
            int32_t time = in.int32();
            in.int32();
            if (from_server != d.caller || in.r.remaining() != 0) return std::nullopt;
            bool stored = false;
            place_.scopes.main().transaction([&] {
                stored = store_chat(to_server, {to_division, to_user},
                                    Reply().int32(code_chat).raw(d.body).body())
                             .has_value();
                if (stored)
                    history_.keep({to_division, to_user}, {from_server, from_division, from_user},
                                  false, time, content);
            });
            if (!stored) return std::nullopt;
            return std::string();
        }
        return std::nullopt;
    } catch (const wsclient::QZException&) {
        return std::nullopt;
    } catch (const WireError&) {
        return std::nullopt;
    }
}

}  // namespace qzserver
