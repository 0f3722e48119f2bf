#include "shell/session_start.h"

#include <cstdlib>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/modules/module_host.h"
#include "shell/services.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"
#include "wsclient/settings.h"

namespace shell {
namespace {

void progress(int kind, int amount, const char* utf8_text) {
    platform::prompts().progress(platform::ProgressWindow::startup, kind, amount,
                                 platform::gbk(utf8_text));
}

struct OrganisationQuery {
    const char* sql;
    const char* system;
    bool session_year;  // the login's year and division, else "0000" and "000000"
};

// The select order is a contract with read_organisation: id, code, name and type, as columns 0 to
// 3. Types 1 and 2 share one statement whose type column is the constant 1, so a type 2 user also
// ends up with user_orgtype "1". Other types have no query.
std::optional<OrganisationQuery> organisation_query(int user_type) {
    switch (user_type) {
        case 1:
        case 2:
            return OrganisationQuery{
                " select m.itemid, m.code, m.name, 1 from t_pubuser u1, t_Pubmofdep m where "
                "(u1.orgtype = 1 or u1.orgtype=2) and u1.organid = m.itemid and u1.status <> 3 "
                "and u1.itemid = :1",
                "005", true};
        case 3:
            return OrganisationQuery{
                "select e.itemid, e.code, e.name, 3 from t_pubuser u2, t_pubagency e where "
                "u2.orgtype = 3 and u2.organid = e.itemid and u2.status <> 3 and u2.itemid = :1",
                "005", true};
        case -9:
            return OrganisationQuery{
                "select b.itemid, b.code, b.name, a.type from vrnt_user a, vrnt_agency b where "
                "a.organid = b.itemid and a.status <> 3 and a.itemid = :1",
                "000", false};
        default:
            return std::nullopt;
    }
}

void read_organisation(wsclient::ConfigStore& store, wsclient::WorkConnection& session,
                       const std::string& division) {
    // A missing user_type reads as 0, which has no query, so the login goes on and the
    // organisation keys stay as they were.
    auto q = organisation_query(store.get_int("user_type", 0));
    if (!q) return;
    std::string year = q->session_year ? store.get("set_year", "") : "0000";
    std::string div = q->session_year ? division : "000000";
    int32_t st =
        service<qz_prepare_fn>(QZ_SLOT_PREPARE)(q->system, year.c_str(), div.c_str(), q->sql);
    if (st == -1) return;
    // The statement's only marker is position 0.
    service<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 0, store.get_int("user_id", -1));
    int32_t result = service<qz_execute_query_on_fn>(QZ_SLOT_EXECUTE_QUERY_ON)(
        st, wsclient::handle_of(&session));
    if (result == -1) return;  // the login stands without the organisation
    int32_t rows = 0, columns = 0;
    service<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
    auto release = service<qz_release_fn>(QZ_SLOT_RELEASE);
    // An executed query without a row fails the whole login, unlike a query that could not run.
    // The result is released by hand before the throw, because no destructor does it here.
    if (rows <= 0 || columns < 4) {
        release(result);
        throw wsclient::QZException(wsclient::err_user_config);
    }
    auto cell = service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT);
    // The keys follow the column order of the select: column 0 goes to user_enid, column 3 to
    // user_orgtype.
    static const char* keys[] = {"user_enid", "user_encode", "user_enname", "user_orgtype"};
    for (int c = 0; c < 4; ++c) {
        const char* v = cell(result, 0, c);
        store.set(keys[c], v ? v : "");
    }
    release(result);
}

}  // namespace

int exit_code_after_quit() {
    // The text "75" is read as 0x75, so the exit code is 117.
    return static_cast<int>(std::strtol(client_version(), nullptr, 16));
}

int init_core() {
    auto store = std::make_unique<wsclient::ConfigStore>();
    // The settings go in while the store is still local; only the filled store becomes the current
    // one.
    wsclient::install_server_settings(*store);
    wsclient::set_current_config(std::move(store));
    wsclient::reset_query_tables();
    return 0;
}

int start_session(const std::string& ip, int port, const std::string& division,
                  const std::string& user_code, const std::string& password) {
    // Announces 12 steps. This function advances 2 + 3 + 1 + 2 = 8 of them; the division, the
    // version check and the windows in Startup add the other 1 + 1 + 2 = 4. A new step has to keep
    // that sum.
    progress(0, 12, "初始化...");
    try {
        wsclient::ConfigStore* store = wsclient::current_config();
        if (!store) throw wsclient::QZException(wsclient::err_null_pointer);
        wsclient::WorkConnection& session =
            wsclient::new_session_connection(ip, static_cast<uint16_t>(port));
        // Nobody else may use the new session before its settings are in.
        wsclient::RequestLock lock(session);

        progress(1, 2, "连接服务器...");
        session.open_session(division, user_code, password);

        progress(1, 3, "加载配置信息...");
        wsclient::load_server(*store, session);

        progress(1, 1, "初始化功能信息...");
        // The earlier host's modules end first, also when the new catalogue fails.
        end_module_host();
        replace_module_host(std::make_unique<ModuleHost>(session, qz_get_service));

        progress(1, 2, "获取用户信息...");
        read_organisation(*store, session, division);
        return 0;
    } catch (const wsclient::QZException& e) {
        // Leaving the try block has already released the request lock, so the session is not held
        // while the message is on screen.
        wsclient::show(e);
        return -1;
    } catch (const platform::TextError&) {
        wsclient::show(wsclient::QZException(wsclient::err_unknown));
        return -1;
    }
}

}  // namespace shell
