#include "server/store/sql_authorizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/text.h"

namespace qzserver {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Rows of these belong to one user each; the client writes them for its own user.
constexpr std::array per_user_tables = {"sys_ini", "t_friend", "t_friend_group", "t_user_app",
                                        "t_recv_files"};

// The functions a client's statement may call: plain computations on values. Anything else
// SQLite offers (extension loading, tokenizer pointers, full-text and r-tree internals, the
// library's own introspection) is refused, whatever a given build of the library carries.
constexpr std::array plain_functions = {
    // scalar
    "abs", "char", "coalesce", "concat", "concat_ws", "format", "glob", "hex", "ifnull", "iif",
    "instr", "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nullif",
    "octet_length", "printf", "quote", "random", "randomblob", "replace", "round", "rtrim", "sign",
    "soundex", "substr", "substring", "trim", "typeof", "unhex", "unicode", "unlikely", "upper",
    "zeroblob", "changes", "last_insert_rowid", "total_changes",
    // dates and times
    "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff", "current_date",
    "current_time", "current_timestamp",
    // aggregates and windows
    "avg", "count", "group_concat", "string_agg", "sum", "total", "row_number", "rank",
    "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value", "last_value",
    "nth_value",
    // arithmetic
    "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh",
    "degrees", "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians",
    "sin", "sinh", "sqrt", "tan", "tanh", "trunc",
    // the server's sequences (SEQ_NAME.nextval)
    "qz_nextval"};

bool plain_function(const std::string& f) {
    return std::find(plain_functions.begin(), plain_functions.end(), f) != plain_functions.end();
}

bool private_table(const std::string& t) {
    return t.starts_with("qz_") || t.starts_with("sqlite_") || t.starts_with("pragma_");
}

std::string say(const char* utf8, std::string_view what = {}) {
    std::string out = platform::gbk(utf8);
    if (!what.empty()) out.append(what);
    return out;
}

}  // namespace

std::optional<std::string> check_sql_action(const SqlCaller& caller, const SqlAction& a) {
    using K = SqlAction::Kind;
    const std::string object = lower(a.object);
    switch (a.kind) {
        case K::select:
        case K::recursive:
            return std::nullopt;
        case K::function:
            if (!plain_function(object)) return say("不允许调用函数 ", a.object);
            return std::nullopt;
        case K::read:
            if (private_table(object)) return say("无权访问表 ", a.object);
            return std::nullopt;
        case K::insert:
        case K::update:
        case K::remove:
            // Schema statements start by writing SQLite's own table.
            if (object.starts_with("sqlite_"))
                return say("不允许修改数据库结构 (CREATE/DROP/ALTER)");
            if (private_table(object)) return say("无权访问表 ", a.object);
            if (caller.admin || std::find(per_user_tables.begin(), per_user_tables.end(), object) !=
                                    per_user_tables.end())
                return std::nullopt;
            return say("只有管理员可以修改表 ", a.object);
        case K::transaction:
            return say("事务由服务器控制，不允许 BEGIN/COMMIT/ROLLBACK/SAVEPOINT");
        case K::pragma:
            return say("不允许 PRAGMA ", a.object);
        case K::attach:
            return say("不允许 ATTACH/DETACH/VACUUM");
        case K::schema:
            return say("不允许修改数据库结构 (CREATE/DROP/ALTER)");
        case K::other:
            break;
    }
    return say("不允许的语句");
}

SqlPolicy sql_policy(const SqlCaller& caller) {
    return [caller](const SqlAction& a) { return check_sql_action(caller, a); };
}

}  // namespace qzserver
