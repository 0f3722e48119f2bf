#include "wsclient/settings.h"

#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/query.h"

namespace wsclient {
namespace {

const std::string own_scope = join_scope("000", "0000");

// Runs a query whose failure has nothing to add beyond the service's own message.
template <class F>
void shown(F&& f) {
    try {
        f();
    } catch (const QZException& e) {
        show(e);
    }
}

void set_rows(ConfigStore& store, int32_t handle) {
    ResultSet& r = result_set(handle);
    if (r.columns >= 2)
        for (int32_t row = 0; row < r.rows; ++row)
            if (!is_platform_key(r.cell(row, 0))) store.set(r.cell(row, 0), r.cell(row, 1));
    query_tables().results.release(handle);
}

BindValue text(const std::string& s) {
    return BindValue::of_text(s.data(), static_cast<int32_t>(s.size()));
}

}  // namespace

void load_server(ConfigStore& store, WorkConnection& session) {
    shown([&] {
        int32_t st = prepare(own_scope, "", "select k, v from sys_config where k <> 'child'");
        // The server's frames are as large as its "maxtransbyte", which this load is the
        // first to tell: read them with a buffer for the largest the range allows.
        set_rows(store, execute_query(st, &session, most_max_trans));
    });
    // Runs even if the first query failed, and reads its division and user from the store only
    // now, after the sys_config values are in it. The null connection makes the query attach one
    // of its own.
    shown([&] {
        int32_t st =
            prepare(own_scope, "", "select key, value from sys_ini where div=:1 and user_id=:2");
        bind(st, 0, text(store.get("ServerInfo@div", "")));
        bind(st, 1, text(store.get("user_id", "")));
        set_rows(store, execute_query(st, nullptr));
    });
}

void save_server(ConfigStore& store) {
    std::string user = store.get("user_id", "0");
    if (user == "0") return;
    std::string division = store.get("ServerInfo@div", "");
    shown([&] {
        int32_t b = batch_create(own_scope, no_division);
        try {
            // The delete comes first so that keys no longer in the store disappear and the inserts
            // do not meet old rows. Two server keys give three statements.
            int32_t del = batch_add(b, "delete from sys_ini where div=:1 and user_id=:2");
            batch_bind(b, del, 0, text(division));
            batch_bind(b, del, 1, text(user));
            for (const auto& [key, value] : store.values()) {
                if (!is_server_key(key)) continue;
                int32_t ins = batch_add(
                    b, "insert into sys_ini (div, user_id, key, value) values (:1,:2,:3,:4)");
                batch_bind(b, ins, 0, text(division));
                batch_bind(b, ins, 1, text(user));
                batch_bind(b, ins, 2, text(key));
                batch_bind(b, ins, 3, text(value));
            }
            batch_execute(b);
        } catch (...) {
            // The batch has to be released on failure too; the rethrow then lets shown() report a
            // QZException.
            batch_release(b);
            throw;
        }
        batch_release(b);
    });
}

void install_server_settings(ConfigStore& store) {
    store.set_server_saver([](ConfigStore& s) { save_server(s); });
}

}  // namespace wsclient
