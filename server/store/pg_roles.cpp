// The end of init on a PostgreSQL store: the sequences, the roles of client statements and
// what they may do on the schemas, and the row policies of the per-user tables.
#include <cctype>

#include "server/store/pg_connection.h"
#include "server/store/pg_database.h"

namespace qzserver {

namespace {

// Rows of these belong to one user each: the row policies' columns (division, user).
struct PerUserTable {
    const char* table;
    const char* division;
    const char* user;
    bool text_user;  // sys_ini keeps the user id as text
};
// The authorizer's check keeps the same five names. A table listed only there passes the check,
// but ordinary users get no write grant on it here.
constexpr PerUserTable per_user_tables[] = {
    {"sys_ini", "div", "user_id", true},
    {"t_friend", "div_id", "user_id", false},
    {"t_friend_group", "div_id", "user_id", false},
    {"t_user_app", "user_div", "user_id", false},
    {"t_recv_files", "to_div", "to_user_id", false},
};

}  // namespace

// The tables must exist and qz_sequence must be filled. A second call fails, because that table is
// dropped below.
void PgStore::finish_init(const std::string& main_schema,
                          const std::vector<std::string>& organisation_schemas) {
    const std::string user = identifier(pool_->user_role()),
                      admin = identifier(pool_->admin_role());
    // Roles belong to the whole PostgreSQL server, so one may exist before this database does. The
    // exception clause undoes only its own block and leaves the surrounding transaction usable.
    auto create_role = [](const std::string& role) {
        return "do $$ begin create role " + role +
               " nologin; exception when duplicate_object then null; end $$;";
    };
    std::vector<std::string> schemas = organisation_schemas;
    schemas.insert(schemas.begin(), main_schema);
    scope(main_schema)->transaction([&] {
        Lease c(*pool_, main_schema);
        // The sequences clients name, as the database's own; qz_nextval reaches them.
        auto seqs = c->exec("select name, next from qz_sequence");
        for (int i = 0; i < PQntuples(seqs.get()); ++i) {
            std::string name = PQgetvalue(seqs.get(), i, 0);
            // Lower case, because qz_nextval lowers its argument and the grants below look for
            // seq_: SEQ_FRIEND_GROUP_ID becomes seq_friend_group_id.
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            c->exec("create sequence " + identifier(name) + " start with " +
                    std::to_string(std::stoll(PQgetvalue(seqs.get(), i, 1))));
        }
        c->exec(
            "drop table qz_sequence; create function qz_nextval(seq text) returns bigint"
            " language sql as $$ select nextval(lower(seq)::regclass) $$;");
        // Administrators inherit whatever the user role is granted, so the loops below give them
        // only what is extra. The server's own login joins both roles so that it can switch to
        // either.
        c->exec(create_role(user) + create_role(admin) + "grant " + user + " to " + admin +
                "; grant " + user + ", " + admin + " to current_user;");
        for (const auto& schema : schemas) {
            // In randomblob each generated row gives 8 bytes: n = 20 makes (20 + 7) / 8 = 3 rows,
            // 24 bytes, cut to 20. An n below 1 counts as 1.
            std::string s = identifier(schema);
            // SQLite's functions that the clients' statements use and PostgreSQL lacks.
            c->exec("create function " + s +
                    ".randomblob(n bigint) returns bytea language sql volatile as $$"
                    " select substring(coalesce(string_agg(int8send((random() * 9e18)::bigint),"
                    " ''::bytea), ''::bytea) from 1 for greatest(n, 1)::int)"
                    " from generate_series(1, (greatest(n, 1) + 7) / 8) $$; create function " +
                    s +
                    ".ifnull(a anyelement, b anyelement) returns anyelement language sql immutable"
                    " as $$ select coalesce(a, b) $$");
            c->exec("grant usage on schema " + s + " to " + user);
            // The backslash makes the underscore literal. Tables named qz_ get no grant, which
            // keeps client roles out of them.
            auto tables = c->exec(
                "select table_name from information_schema.tables where table_schema = $1"
                " and table_name not like 'qz\\_%' order by 1",
                {schema}, {true});
            for (int i = 0; i < PQntuples(tables.get()); ++i) {
                std::string t = s + "." + identifier(PQgetvalue(tables.get(), i, 0));
                c->exec("grant select on " + t + " to " + user +
                        "; grant insert, update, delete on " + t + " to " + admin);
            }
            // A sequence whose name lacks the seq_ prefix would get no grant, and qz_nextval would
            // fail on it for clients.
            auto seqs = c->exec(
                "select sequence_name from information_schema.sequences where sequence_schema = $1"
                " and sequence_name like 'seq\\_%'",
                {schema}, {true});
            for (int i = 0; i < PQntuples(seqs.get()); ++i)
                c->exec("grant usage on sequence " + s + "." +
                        identifier(PQgetvalue(seqs.get(), i, 0)) + " to " + user);
        }
        std::string m = identifier(main_schema) + ".";
        for (const auto& t : per_user_tables) {
            std::string table = m + identifier(t.table);
            // An unset value reads as null, which matches no row. nullif does the same for an
            // empty one, which the cast to bigint would otherwise reject with an error.
            std::string user_value =
                t.text_user ? "current_setting('qz.user_id', true)"
                            : "nullif(current_setting('qz.user_id', true), '')::bigint";
            // Without a "with check" clause, PostgreSQL applies the using condition to new rows
            // too, so a user cannot insert a row for someone else or hand one over. Policies are
            // joined by "or": administrators also fall under own_rows as members of the user role,
            // and all_rows opens the rest to them.
            c->exec("grant insert, update, delete on " + table + " to " + user + "; alter table " +
                    table + " enable row level security;" + " drop policy if exists own_rows on " +
                    table + "; create policy own_rows on " + table + " to " + user + " using (" +
                    identifier(t.division) + " = current_setting('qz.division', true) and " +
                    identifier(t.user) + " = " + user_value + ");" +
                    " drop policy if exists all_rows on " + table + "; create policy all_rows on " +
                    table + " to " + admin + " using (true);");
        }
    });
}

}  // namespace qzserver
