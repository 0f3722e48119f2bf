// The work role's server (work_server.h) and the state of one connection it serves: the
// request loop is in work_server.cpp, the grants of access and the answers to other servers
// in work_access.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/net/directory_link.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/store/scopes.h"
#include "server/work/accounts.h"
#include "server/work/file_store.h"
#include "server/work/login_guard.h"
#include "server/work/max_trans_setting.h"
#include "server/work/notices.h"
#include "server/work/remote_sql.h"
#include "server/work/user_requests.h"
#include "server/work/work_server.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

enum class Grant { none, session, attached, foreign_file, foreign_user };

struct Connection {
    int socket = -1;
    std::string ip;
    Halves halves;
    Grant grant = Grant::none;
    std::shared_ptr<Session> session;  // for session and attached connections
    int32_t file_id = 0;               // foreign_file
    UserKey foreign_user;              // foreign_user
    int32_t foreign_server = 0;
    FileSession files;  // transfers in progress
    // The notice the last poll carried: removed when the next poll shows it arrived, so a
    // reply lost with a broken connection is carried again to the next session.
    int64_t unacked_notice = 0;
};

class WorkServer {
  public:
    explicit WorkServer(const WorkOptions& o);
    // The requests' threads call through the directory link: they end before it goes.
    ~WorkServer() { user_requests_.reset(); }

    int32_t id() const { return server_id_; }
    const std::string& name() const { return server_name_; }

    void set_address(const std::string& host, uint16_t port) {
        host_ = host;
        port_ = port;
    }
    void set_directory(std::unique_ptr<DirectoryLink> link, std::string key) {
        directory_ = std::move(link);
        key_ = std::move(key);
        user_requests_ = std::make_unique<UserRequests>(place());
    }

    void serve(int socket, Admission::Ticket& ticket);

  private:
    static constexpr size_t max_code = 64;  // division and user codes

    // Serves one request; false when the connection is to be closed.
    bool serve_one(Connection& c, FrameReader& in);
    bool remote_sql(Connection& c, FrameReader& in, int32_t code, bool has_session);
    bool session_control(Connection& c, FrameReader& in);

    // Logins, attached connections, foreign accesses and the answers to other servers about
    // our users: work_access.cpp.
    bool status(Connection& c, int32_t value) { return Reply().int32(value).send(c.socket, 1024); }
    bool refused_for_now(Connection& c, const LoginGuard::Wait& wait);

    // Reads the encrypted part of a login or attach: int32 length, then the padded ciphertext.
    std::optional<std::string> decrypt_block(Connection& c, FrameReader& in);
    bool login(Connection& c, FrameReader& in);
    bool attach(Connection& c, FrameReader& in);
    bool foreign_file(Connection& c, FrameReader& in);
    bool foreign_user(Connection& c, FrameReader& in);

    // A proven call of another server: answer reads its payload and gives the reply's
    // payload, or nothing to refuse.
    bool peer_answer(
        Connection& c, FrameReader& in, int16_t sub,
        const std::function<std::optional<std::string>(wsclient::BodyReader&)>& answer);

    // Another work server (or the group server) asks whether one of our users is logged in
    // from an address; who the user is goes with the answer, so that the asker names nobody
    // wrongly.
    bool confirm(Connection& c, FrameReader& in);

    // The group server asks who one of our users is.
    bool identify(Connection& c, FrameReader& in);

    // The account's code and name and its division's name, as a peer reply carries them.
    std::optional<std::string> identity(const std::string& division, int32_t user_id);

    // The division list, polling and server look-up: work_server.cpp.
    bool list_divisions(Connection& c);
    bool poll(Connection& c, FrameReader& in);

    // This server's address for a client: the advertised one, or else the address the
    // client's own connection reached.
    std::string own_address(const Connection& c);
    bool lookup(Connection& c, FrameReader& in);

    WorkOptions options_;
    Scopes scopes_;
    Accounts accounts_;
    Notices notices_;
    Sessions sessions_;
    MaxTransSetting max_trans_;
    LoginGuard login_guard_;
    WriteRoom room_;
    std::unique_ptr<RemoteSql> remote_sql_;
    std::unique_ptr<UserRequests> user_requests_;
    std::unique_ptr<FileStore> files_;

    FileCaller file_caller(const Connection& c);

    WorkPlace place() {
        return {scopes_,          accounts_, notices_,   sessions_,
                directory_.get(), key_,      server_id_, server_name_};
    }

    // The largest reply frame the client on c holds a buffer for: what its session may have
    // read after login; a client of another server or before login holds at least the
    // range's least.
    static uint32_t frame_of(const Connection& c) {
        if (c.grant == Grant::session || c.grant == Grant::attached) return c.session->max_trans();
        return static_cast<uint32_t>(wsclient::least_max_trans);
    }
    static Requester requester(const Connection& c);
    std::unique_ptr<DirectoryLink> directory_;
    std::string key_;
    int32_t server_id_ = 0;
    std::string server_name_;
    std::string set_year_;
    std::string host_;
    uint16_t port_ = 0;
    uint32_t max_frame_ = 64 * 1024;
};

}  // namespace qzserver
