// The grants of access on a work server's connection (a login, an attached connection, a
// foreign file or user) and the answers to other servers' questions about our users.
#include <optional>
#include <string>

#include "platform/text.h"
#include "server/net/crypto.h"
#include "server/net/log.h"
#include "server/work/work_core.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

constexpr int32_t status_already_logged_in = 0xF002;
constexpr int32_t status_not_admin = 0xF003;
// A login refused for a while; a string follows that says why and for how long.
constexpr int32_t status_refused_for_now = 0xF004;
// The server could not check the login (its store failed); a string follows.
constexpr int32_t status_not_checked = 0xF005;

// With this limit the largest cipher text read is 1040 bytes.
constexpr int32_t max_login_plaintext = 1024;
constexpr size_t max_name = 256;  // user names, tokens

}  // namespace

// Returns whether the text was sent. Callers that must give up the connection add && false.
bool WorkServer::refused_for_now(Connection& c, const LoginGuard::Wait& wait) {
    return Reply().int32(status_refused_for_now).string(wait.text).send(c.socket, 1024);
}

std::optional<std::string> WorkServer::decrypt_block(Connection& c, FrameReader& in) {
    int32_t plain_length = in.int32();
    // The length comes from the peer and sizes the buffer below, so it is checked while still
    // signed; a negative one would turn into a huge size_t.
    if (plain_length <= 0 || plain_length > max_login_plaintext) return std::nullopt;
    // At least one byte of padding is counted, then the sum is rounded up to whole blocks of 16:
    // 15 gives 16, but 16 gives 32.
    size_t padded = (static_cast<size_t>(plain_length) + 1 + 15) / 16 * 16;
    std::string cipher(padded, '\0');
    in.bytes(cipher.data(), padded);
    // The two halves form the 16-byte key, the client's first. The resize that follows cuts the
    // padding off, so the parsers see only the announced length.
    std::string plain = aes128_cbc_decrypt(c.halves.client + c.halves.server, cipher);
    plain.resize(static_cast<size_t>(plain_length));
    return plain;
}

bool WorkServer::login(Connection& c, FrameReader& in) {
    auto plain = decrypt_block(c, in);
    // The && false makes the result false whether or not the status could be sent. Every refusal
    // in the functions that grant access ends this way.
    if (!plain) return status(c, 0) && false;
    std::string division, user_code, password;
    int32_t flag = 0;
    try {
        wsclient::BodyReader r(plain->data(), plain->size());
        division = r.string();
        user_code = r.string();
        password = r.string();
        flag = r.int32();
    } catch (const wsclient::QZException&) {
        return status(c, 0) && false;
    }
    // The guard is asked before the password is looked at, so an attempt that has to wait costs no
    // verification. An admitted one is later reported as failed or succeeded, except when the
    // store fails.
    auto admitted = login_guard_.admit(division, user_code, c.ip);
    if (admitted.wait) {
        log_line(c.ip + ": login for " + user_code + " refused unchecked, " +
                 std::to_string(admitted.wait->seconds) + " s to wait");
        return refused_for_now(c, *admitted.wait) && false;
    }
    // A store that fails here drops the attempt uncounted, and the person is told that
    // the login could not be checked, not that the password was wrong.
    std::optional<Account> account;
    uint32_t max_trans = 0;
    try {
        account = accounts_.verify(division, user_code, flag == -9 ? kind_sibling : kind_platform,
                                   password);
        // Read inside the try, so a DbError here is also answered as a login that could not be
        // checked, and before any session exists that would have to be undone.
        if (account) max_trans = max_trans_.current();
    } catch (const DbError& e) {
        log_line(c.ip + ": login for " + user_code + " not checked: " + e.what());
        return Reply()
                   .int32(status_not_checked)
                   .string(platform::gbk("服务器暂时无法验证用户名和密码，请稍后再试"))
                   .send(c.socket, 1024) &&
               false;
    }
    if (!account) {
        // The guard may answer this failure with a wait; then the person gets its text, otherwise
        // the bare status 0.
        auto wait = admitted.attempt->failed();
        log_line(c.ip + ": login refused for " + user_code +
                 (wait ? std::string(wait->locked ? ", locked out for " : ", next try in ") +
                             std::to_string(wait->seconds) + " s"
                       : std::string()));
        // One try per connection.
        if (wait) return refused_for_now(c, *wait) && false;
        return status(c, 0) && false;
    }
    // Reported as soon as the password is known to be right, so the two refusals that follow do
    // not count as failed attempts.
    admitted.attempt->succeeded();
    // Must come before begin, which may replace the user's live session: a login that is turned
    // away here leaves that session alone.
    if (options_.admin_only && !account->is_admin) return status(c, status_not_admin) && false;
    // Uses the division and id of the account found, not the text that was typed. The key is the
    // client half followed by the server half, the order in which attach looks it up.
    auto session = sessions_.begin({account->division, account->user_id}, account->user_name,
                                   c.halves.client + c.halves.server, c.ip, max_trans);
    if (!session) return status(c, status_already_logged_in) && false;
    c.grant = Grant::session;
    c.session = session;
    set_timeouts(c.socket, session_timeout, send_timeout);
    Reply r;
    r.int32(status_ok).int32(server_id_).int32(account->user_id).string(account->user_name);
    r.int32(account->user_type).string(server_name_).string(set_year_);
    if (!r.send(c.socket, 1024)) return false;
    // Friends are told only after the client has its answer; a failed send returns before this.
    user_requests_->logged_in(session->user);
    return true;
}

bool WorkServer::attach(Connection& c, FrameReader& in) {
    auto plain = decrypt_block(c, in);
    std::shared_ptr<Session> session;
    if (plain) {
        try {
            wsclient::BodyReader r(plain->data(), plain->size());
            std::string server_half = r.string();
            std::string client_half = r.string();
            // The block carries the server half first, while the session key begins with the
            // client half. Both lengths are checked because halves of 7 and 9 bytes would also
            // join to 16. A block that cannot be parsed leaves session null and is refused like an
            // unknown key.
            if (server_half.size() == 8 && client_half.size() == 8)
                session = sessions_.by_key(client_half + server_half);
        } catch (const wsclient::QZException&) {
        }
    }
    // A replaced session is no longer found by its key, but a later login may replace it between
    // the lookup and this line.
    if (!session || session->replaced_by()) return status(c, 0) && false;
    // Takes a place in the session's count, so it comes after the other checks: a connection
    // refused above has used none.
    if (!sessions_.attach(*session)) {
        log_line(c.ip + ": attach refused, the session has all the connections it may");
        return status(c, 0) && false;
    }
    c.grant = Grant::attached;
    c.session = session;
    set_timeouts(c.socket, session_timeout, send_timeout);
    return status(c, status_ok);
}

bool WorkServer::foreign_file(Connection& c, FrameReader& in) {
    int32_t file_id = in.int32();
    std::string token = in.string(max_name);
    auto rows =
        scopes_.main().query("select md5sum from SYS_UPFILE where id = ?1", {int64_t{file_id}});
    // The stored digest serves as the token. An empty token is refused before the comparison,
    // since it would equal an empty digest, and an unknown file gets the same answer as a wrong
    // token.
    if (rows.empty() || token.empty() || !equal_secret(text_of(rows[0][0]), token))
        return status(c, 0) && false;
    c.grant = Grant::foreign_file;
    c.file_id = file_id;
    set_timeouts(c.socket, session_timeout, send_timeout);
    return status(c, status_ok);
}

bool WorkServer::foreign_user(Connection& c, FrameReader& in) {
    int32_t own_server = in.int32();
    std::string division = in.string(max_code);
    int32_t user_id = in.int32();
    bool confirmed = false;
    // Our own users are checked against the live sessions here; for others their own server is
    // asked. Either way the user must be known at the address this connection comes from. Without
    // a directory, or when it does not know the server, confirmed stays false.
    if (own_server == server_id_) {
        confirmed = sessions_.live_from({division, user_id}, c.ip);
    } else if (directory_) {
        auto server = directory_->lookup(own_server);
        confirmed = server && directory_->confirm_user(*server, division, user_id, c.ip);
    }
    if (!confirmed) return status(c, 0) && false;
    c.grant = Grant::foreign_user;
    c.foreign_server = own_server;
    c.foreign_user = {division, user_id};
    set_timeouts(c.socket, session_timeout, send_timeout);
    return status(c, status_ok);
}

bool WorkServer::peer_answer(
    Connection& c, FrameReader& in, int16_t sub,
    const std::function<std::optional<std::string>(wsclient::BodyReader&)>& answer) {
    // A request that cannot be read is refused and gives false. One that is read but gets no
    // answer is refused too, yet the result is then that of the send.
    auto req = read_peer_request(in, c.halves, key_, sub);
    if (!req) return send_peer_reply(c.socket, c.halves, key_, sub, status_refused, {}) && false;
    std::optional<std::string> out;
    try {
        wsclient::BodyReader r(req->payload.data(), req->payload.size());
        // A payload shorter than what answer reads throws, which leaves out empty and so becomes a
        // refusal.
        out = answer(r);
    } catch (const wsclient::QZException&) {
    }
    return send_peer_reply(c.socket, c.halves, key_, sub, out ? status_ok : status_refused,
                           out.value_or(""));
}

bool WorkServer::confirm(Connection& c, FrameReader& in) {
    return peer_answer(c, in, sub_confirm, [&](wsclient::BodyReader& r) {
        std::string division = r.string();
        int32_t user_id = r.int32();
        std::string ip = r.string();
        // The identity is given only for a session that is live from the address asked about. It
        // can still be empty when the account is not found, and then the call is refused as well.
        return sessions_.live_from({division, user_id}, ip) ? identity(division, user_id)
                                                            : std::nullopt;
    });
}

bool WorkServer::identify(Connection& c, FrameReader& in) {
    return peer_answer(c, in, sub_identify, [&](wsclient::BodyReader& r) {
        std::string division = r.string();
        // Unlike confirm this needs no live session: any account found here is answered.
        return identity(division, r.int32());
    });
}

std::optional<std::string> WorkServer::identity(const std::string& division, int32_t user_id) {
    auto account = accounts_.find(division, user_id);
    if (!account) return std::nullopt;
    // A division without a row gives an empty name, not a failure; only a missing account does
    // that.
    auto rows = scopes_.main().query("select name from sys_division where code = ?1", {division});
    return identity_payload(
        {account->user_code, account->user_name, rows.empty() ? "" : text_of(rows[0][0])});
}

}  // namespace qzserver
