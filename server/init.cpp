/*
 * Sets up the data of one server role: two databases for a work server, a key file for the
 * directory, or a group server's data through init_group. init_data fills in the default id, makes
 * the folder and hands the options to the role's own routine. For a work server, init_work refuses
 * a place already in use, then creates the tables and settings of both databases inside nested
 * transactions. With the demo option, fill_demo runs within them and adds divisions,
 * organisations, users and modules whose ids are computed from the server id.
 */
#include "server/init.h"

#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "server/group/group_server.h"
#include "server/net/crypto.h"
#include "server/net/private_file.h"
#include "server/store/database.h"
#include "server/store/pg_database.h"
#include "server/store/schema.h"
#include "server/store/scopes.h"
#include "server/work/accounts.h"
#include "server/work/module_seed.h"

namespace qzserver {
namespace fs = std::filesystem;
using platform::gbk;

namespace {

// A password a person can type; demo data only, made fresh for every demo folder.
std::string demo_password() {
    // The alphabet has exactly 32 characters, without l, o, 0 and 1, and must match the 32 below.
    // Since 256 is a multiple of 32, no character is favoured: byte 200 gives index 8, the letter
    // i, as do seven other byte values.
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string bytes = random_bytes(10);
    std::string out;
    for (unsigned char c : bytes) out.push_back(alphabet[c % 32]);
    return out;
}

struct DemoDivision {
    std::string code;
    const char* name;  // UTF-8
};

struct DemoUser {
    int k;  // user id = server_id * 1000 + k
    const char* code;
    const char* name;  // UTF-8
    // Also decides where the user's row goes: -9 leads to vrnt_user, 3 to the agency, and 1 or 2
    // is added to org_id to find the department.
    int32_t user_type;
    bool admin;
    int division;  // 0 or 1
};

const DemoUser demo_users[] = {
    {1, "zhangsan", "张三", 1, false, 0},  // finance department user
    {2, "lisi", "李四", 2, false, 0},      // finance department user, second kind
    {3, "wangwu", "王五", 3, false, 0},    // agency user
    {4, "zhaoliu", "赵六", -9, false, 0},  // user of the sibling system (vrnt_user)
    {5, "admin", "管理员", 1, true, 0},   {6, "sunqi", "孙七", 1, false, 1},
};

void fill_demo(const InitOptions& o, Database& work, Database& org,
               const std::string& server_name) {
    const int n = o.server_id;
    std::vector<DemoDivision> divisions;
    if (n == 1) {
        divisions = {{"110000", "北京市"}, {"110101", "北京市东城区"}};
    } else if (n == 2) {
        divisions = {{"310000", "上海市"}, {"310101", "上海市黄浦区"}};
    } else {
        // The remainder keeps the prefix between 10 and 99, so codes stay six digits long: server
        // 3 gets 130000 and 130101.
        std::string base = std::to_string(10 + n % 90);
        divisions = {{base + "0000", "演示区划"}, {base + "0101", "演示区划一区"}};
    }
    // Ids are spaced by server so that demo servers with different ids do not share them: server 2
    // has users 2001 to 2006 and organisations 201 to 271. An organisation offset must therefore
    // stay below 100.
    auto base_id = static_cast<int64_t>(n) * 1000;
    auto org_id = static_cast<int64_t>(n) * 100;

    work.execute("insert into sys_division values (?1, ?2, null, 1)",
                 {divisions[0].code, gbk(divisions[0].name)});
    work.execute("insert into sys_division values (?1, ?2, ?3, 2)",
                 {divisions[1].code, gbk(divisions[1].name), divisions[0].code});

    org.execute("insert into t_Pubmofdep values (?1, '101', ?2, ?3)",
                {org_id + 1, gbk("财政局"), divisions[0].code});
    org.execute("insert into t_Pubmofdep values (?1, '102', ?2, ?3)",
                {org_id + 2, gbk("预算处"), divisions[0].code});
    org.execute("insert into t_Pubmofdep values (?1, '101', ?2, ?3)",
                {org_id + 3, gbk("区财政局"), divisions[1].code});
    org.execute("insert into t_pubagency values (?1, '201001', ?2, ?3)",
                {org_id + 51, gbk("教育局"), divisions[0].code});
    // This agency lives in the work database, not the organisation one; the sibling user below
    // refers to it by the same offset, 71.
    work.execute("insert into vrnt_agency values (?1, '901', ?2, ?3)",
                 {org_id + 71, gbk("平台外单位"), divisions[0].code});

    Accounts accounts(work);
    std::string lines;
    std::vector<AppUser> app_users;
    for (const auto& u : demo_users) {
        Account a;
        a.user_id = static_cast<int32_t>(base_id + u.k);
        a.division = divisions[static_cast<size_t>(u.division)].code;
        a.user_code = u.code;
        a.kind = u.user_type == -9 ? kind_sibling : kind_platform;
        a.user_name = gbk(u.name);
        a.user_type = u.user_type;
        a.is_admin = u.admin;
        // The account row receives only the MD5 of the password. The plain text goes into lines,
        // so the accounts file is the one place to read it later.
        std::string password = demo_password();
        accounts.add(a, md5_hex(password));
        if (a.kind == kind_sibling) {
            work.execute("insert into vrnt_user values (?1, ?2, ?3, ?4, ?5, 3, 1)",
                         {int64_t{a.user_id}, a.user_code, a.user_name, a.division, org_id + 71});
        } else {
            // On server 1, wangwu (type 3) gets 151, sunqi (second division) gets 103, zhangsan
            // gets 101 and lisi 102. The offsets must match the rows inserted above.
            int64_t organ = u.user_type == 3
                                ? org_id + 51
                                : (u.division == 1 ? org_id + 3 : org_id + u.user_type);
            int64_t orgtype = u.user_type == 3 ? 3 : u.user_type;
            org.execute("insert into t_pubuser values (?1, ?2, ?3, ?4, ?5, ?6, 1)",
                        {int64_t{a.user_id}, a.user_code, a.user_name, a.division, orgtype, organ});
        }
        app_users.push_back({a.user_id, a.division});
        // Tab-separated, with the name left in UTF-8, while the database rows take it through
        // gbk().
        lines += std::to_string(n) + "\t" + a.division + "\t" + a.user_code + "\t" + password +
                 "\t" + u.name + "\n";
    }
    (void)server_name;
    seed_modules(work, o.data, o.modules.empty() ? fs::path(QZ_DEFAULT_MODULE_DIR) : o.modules,
                 app_users);
    write_private_file(o.data / "demo-accounts.txt", lines);
}

void init_work(const InitOptions& o) {
    if (fs::exists(o.data / "work.db"))
        throw std::runtime_error(o.data.string() + " already holds a work server");
    // init_data has already replaced 0 with a default, so only a negative id fails here.
    if (o.server_id <= 0) throw std::runtime_error("--server-id must be positive");
    Scope org_scope{"005", o.year};
    // The year becomes part of a schema name that is joined into SQL text, so it is checked before
    // any name is built. The system part is constant, which leaves the year as the only thing that
    // can fail.
    if (!parse_scope("005:" + o.year)) throw std::runtime_error("--year must be four digits");

    // Stays null when the data goes to SQLite files; later tests of it pick the steps for a
    // database server. Declared before work and org so that it is destroyed after them, since they
    // come from its scope().
    std::unique_ptr<PgStore> server;
    std::unique_ptr<Database> work, org;
    const std::string main_schema = scope_schema("000", "0000");
    const std::string org_schema = scope_schema(org_scope.system, org_scope.year);
    if (o.database.empty()) {
        work = Database::open(o.data / "work.db", true);
        org = Database::open(scope_file(o.data, org_scope), true);
    } else {
        server = std::make_unique<PgStore>(o.database);
        if (server->has_schema(main_schema))
            throw std::runtime_error("the database already holds a work server");
        work = server->scope(main_schema);
        org = server->scope(org_schema);
    }
    std::string name = gbk(o.demo ? "演示工作服务器" : "工作服务器") + std::to_string(o.server_id);
    // The organisation transaction runs inside this one because fill_demo writes to both
    // databases; finish_init follows once the inner one has ended.
    work->transaction([&] {
        // The schemas must exist before the table scripts run in them.
        if (server) work->script("create schema " + main_schema + "; create schema " + org_schema);
        work->script(work_schema);
        work->execute(
            "insert into qz_server values ('server_id', ?1), ('server_name', ?2), ('set_year', ?3)",
            {std::to_string(o.server_id), name, o.year});
        work->execute(
            "insert into sys_config values ('appversion', '75'), ('appfid', '0'), ('getmsgtime', "
            "'2'),"
            " ('maxtransbyte', '4096'), ('dbversion', '1')");
        // The demo's server 1 is the root: its parent division is empty, the others hang
        // below its first division. 'child' lists the servers below; clients never read it.
        bool root = !o.demo || o.server_id == 1;
        // Demo server 1 stores '' and '2', demo server 2 stores '110000' and ''; without the demo
        // both values are empty. The code 110000 must stay equal to server 1's first division in
        // fill_demo.
        work->execute("insert into sys_config values ('parentdiv', ?1), ('child', ?2)",
                      {std::string(root ? "" : "110000"), std::string(o.demo && root ? "2" : "")});
        org->transaction([&] {
            org->script(organisation_schema);
            if (o.demo) fill_demo(o, *work, *org, name);
        });
        if (server) server->finish_init(main_schema, {org_schema});
    });
}

void init_sync(const InitOptions& o) {
    // 32 random bytes become 64 hex digits and a newline.
    write_private_file(o.data / "directory.key", hex(random_bytes(32)) + "\n");
}

}  // namespace

void init_data(const InitOptions& given) {
    InitOptions o = given;
    if (o.server_id == 0) o.server_id = o.role == "group" ? default_group_server_id : 1;
    std::error_code ec;
    // With an error code the call does not throw; the check below judges the result, so an
    // existing folder is accepted and a plain file of that name is refused.
    fs::create_directories(o.data, ec);
    if (!fs::is_directory(o.data)) throw std::runtime_error("cannot create " + o.data.string());
    if (!o.database.empty() && o.role != "work")
        throw std::runtime_error("--database is for the work role");
    if (o.role == "work") {
        init_work(o);
    } else if (o.role == "sync") {
        init_sync(o);
    } else if (o.role == "group") {
        init_group(o.data, o.server_id);
    } else {
        throw std::runtime_error("unknown role " + o.role);
    }
}

}  // namespace qzserver
