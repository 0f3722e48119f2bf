// The commands, one row each in the table at the end. Every request goes through the
// service table, as a function module's would.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "groups.h"
#include "messages.h"
#include "platform/text.h"
#include "transfer/folder_tree.h"
#include "transfer/folders.h"
#include "transfer/progress.h"
#include "wsclient/errors.h"

namespace qzcli {
namespace {

// Both codes go with each SQL request made here, prepared or direct.
const char* const system_code = "000";
const char* const year_code = "0000";

// kind says which member counts: number for integer, value for text, neither for null.
struct Bind {
    enum Kind { integer, text, null } kind;
    int32_t number = 0;
    std::string value;  // GBK
};

// The whole text must be a number that fits: "", "12x" and "2147483648" all fail. For "12x" out
// already holds 12, so use it only after true.
bool parse_int(const std::string& s, int32_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// The binds after the SQL text; false for anything else. Texts stay UTF-8 here.
bool parse_binds(std::span<const std::string> args, std::vector<Bind>* out) {
    // Runs twice for a command: check_sql passes a null out just to validate, gbk_binds then
    // collects. After false, out may hold the binds that came before the bad one.
    for (size_t i = 0; i < args.size(); ++i) {
        // Starts as a null bind, which is why the "--null" branch has nothing to do.
        Bind b{Bind::null, 0, {}};
        if (args[i] == "--null") {
        } else if (args[i] == "--int" && i + 1 < args.size()) {
            b.kind = Bind::integer;
            if (!parse_int(args[++i], b.number)) return false;
        } else if (args[i] == "--text" && i + 1 < args.size()) {
            b.kind = Bind::text;
            // Whatever follows "--text" is its value, so "--text --null" binds the text "--null".
            // As the last argument, "--text" has no value and ends in the false branch.
            b.value = args[++i];
        } else {
            return false;
        }
        if (out) out->push_back(std::move(b));
    }
    return true;
}

// The rest of the query and exec code relies on this having passed: args[0] is the SQL text and
// everything after it parses as binds.
bool check_sql(std::span<const std::string> args) {
    return !args.empty() && parse_binds(args.subspan(1), nullptr);
}

bool check_config(std::span<const std::string> args) {
    return (args.size() == 2 && args[0] == "get") || (args.size() == 3 && args[0] == "set");
}

// A prepared statement with the binds, or -1 (already shown).
int32_t prepared(const Context& c, const std::string& sql, std::vector<Bind>& binds) {
    // Returns a statement handle, and -1 stands for failure. Binds follow in the order typed, with
    // positions counted from 0.
    int32_t st =
        c.slot<qz_prepare_fn>(QZ_SLOT_PREPARE)(system_code, year_code, nullptr, sql.c_str());
    if (st == -1) return -1;
    for (size_t i = 0; i < binds.size(); ++i) {
        auto pos = static_cast<int32_t>(i);
        const Bind& b = binds[i];
        int32_t r = 0;
        if (b.kind == Bind::integer)
            r = c.slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, pos, b.number);
        else if (b.kind == Bind::text)
            r = c.slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(st, pos, b.value.data(),
                                                           static_cast<int32_t>(b.value.size()));
        else
            r = c.slot<qz_bind_null_fn>(QZ_SLOT_BIND_NULL)(st, pos);
        // A single failed bind gives up the whole statement, so it is never run with a value
        // missing.
        if (r != 0) return -1;
    }
    return st;
}

// Prints a result as tab-separated lines and releases it.
int print_result(const Context& c, int32_t result) {
    int32_t rows = 0, columns = 0;
    // Both counts start at 0, so an empty result prints nothing and still succeeds.
    c.slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
    auto cell = c.slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT);
    auto length = c.slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH);
    int status = exit_ok;
    for (int32_t r = 0; r < rows && status == exit_ok; ++r) {
        std::string line;
        for (int32_t col = 0; col < columns; ++col) {
            const char* text = cell(result, r, col);
            if (!text) {
                status = exit_failed;
                break;
            }
            // A tab goes between cells, not before the first: two cells a and b make "a", tab,
            // "b".
            if (col) line += '\t';
            // The length is asked for separately because a cell may hold NUL bytes. Built from the
            // pointer alone it would end at the first one, and output_cell could not show it as
            // \0.
            line += output_cell({text, static_cast<size_t>(length(result, r, col))});
        }
        *c.out << line << '\n';
    }
    // Outside the loop, so the result is also released when a cell couldn't be read.
    c.slot<qz_release_fn>(QZ_SLOT_RELEASE)(result);
    return status;
}

// Converts the SQL and the text binds to GBK, the binds in place. The result of parse_binds is
// ignored since check_sql has accepted the same arguments. False means that to_gbk has already
// printed the reason.
bool gbk_binds(std::span<const std::string> args, std::string& sql, std::vector<Bind>& binds) {
    if (!to_gbk(args[0], sql)) return false;
    parse_binds(args.subspan(1), &binds);
    for (Bind& b : binds)
        if (b.kind == Bind::text && !to_gbk(b.value, b.value)) return false;
    return true;
}

int run_query(const Context& c, std::span<const std::string> args) {
    std::string sql;
    std::vector<Bind> binds;
    if (!gbk_binds(args, sql, binds)) return exit_failed;
    int32_t result;
    // Without binds the SQL goes out directly, otherwise it is prepared, bound and then executed.
    // Both ways end in a result handle, or -1, and print_result takes over the releasing.
    if (binds.empty()) {
        result = c.slot<qz_query_fn>(QZ_SLOT_QUERY)(system_code, year_code, nullptr, sql.c_str(),
                                                    nullptr, nullptr);
    } else {
        int32_t st = prepared(c, sql, binds);
        if (st == -1) return exit_failed;
        result = c.slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    }
    if (result == -1) return exit_failed;
    return print_result(c, result);
}

// Like run_query, but a statement needn't produce rows. The direct path only reports success or
// failure, while the prepared path can also hand back a result.
int run_exec(const Context& c, std::span<const std::string> args) {
    std::string sql;
    std::vector<Bind> binds;
    if (!gbk_binds(args, sql, binds)) return exit_failed;
    if (binds.empty())
        return c.slot<qz_execute_fn>(QZ_SLOT_EXECUTE)(system_code, year_code, nullptr,
                                                      sql.c_str()) == 0
                   ? exit_ok
                   : exit_failed;
    int32_t st = prepared(c, sql, binds);
    if (st == -1) return exit_failed;
    int32_t r = c.slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st);
    if (r == -1) return exit_failed;
    // 0 means done with nothing to show, and any other value but -1 is a result handle to print.
    return r == 0 ? exit_ok : print_result(c, r);
}

int run_config(const Context& c, std::span<const std::string> args) {
    std::string key;
    // check_config guarantees args[1] in both forms, and args[2] for "set".
    if (!to_gbk(args[1], key)) return exit_failed;
    if (args[0] == "get") {
        const char* value = c.slot<qz_config_get_fn>(QZ_SLOT_CONFIG_GET)(key.c_str());
        // Null means the key isn't set, which is a failure. A key set to an empty value prints an
        // empty line and succeeds.
        if (!value) {
            std::cerr << "qzcli: " << args[1] << " is not set\n";
            return exit_failed;
        }
        *c.out << output_cell(value) << '\n';
        return exit_ok;
    }
    std::string value;
    if (!to_gbk(args[2], value)) return exit_failed;
    // Neither set nor save has its outcome looked at here. A failed save can still fail the run,
    // because run() turns exit_ok into a failure once an error has been shown.
    c.slot<qz_config_set_fn>(QZ_SLOT_CONFIG_SET)(key.c_str(), value.c_str());
    // Written through at once: "@" keys to conf.ini, "#" keys to the server.
    c.slot<qz_config_save_fn>(QZ_SLOT_CONFIG_SAVE)();
    return exit_ok;
}

bool check_upload(std::span<const std::string> args) {
    return args.size() == 1;
}

bool check_download(std::span<const std::string> args) {
    // Only tests that the id is a number: the value is thrown away, and run_download parses it
    // again.
    int32_t id;
    // An empty folder would become "/" on the way down.
    return args.size() == 2 && parse_int(args[0], id) && !args[1].empty();
}

// A folder goes up as one stored item; either way the stored id is printed. The progress
// bar is the standard window's, drawn on the terminal. The folder service tells what failed
// to its progress callback only, so a folder goes up through the transfer itself, whose
// failure is then said.
int run_upload(const Context& c, std::span<const std::string> args) {
    int32_t id = -1;
    if (transfer::is_folder(args[0]) == 1) {
        transfer::Progress progress(nullptr, 0);
        try {
            id = transfer::upload_folder_or_throw(nullptr, args[0], progress);
        } catch (const wsclient::QZException& e) {
            if (!progress.ended()) progress.end("");
            wsclient::show(e);
            return exit_failed;
        }
    } else {
        id = c.slot<qz_upload_file_fn>(QZ_SLOT_UPLOAD_FILE)(args[0].c_str(), nullptr, 0);
    }
    if (id == -1) return exit_failed;
    *c.out << id << '\n';
    return exit_ok;
}

int run_download(const Context& c, std::span<const std::string> args) {
    int32_t id = 0;
    // Can't fail at this point, as check_download has parsed the same text.
    parse_int(args[0], id);
    return c.slot<qz_download_file_fn>(QZ_SLOT_DOWNLOAD_FILE)(id, args[1].c_str(), nullptr, nullptr,
                                                              0) == 0
               ? exit_ok
               : exit_failed;
}

bool check_logout(std::span<const std::string> args) {
    int32_t id;
    return args.size() == 1 && parse_int(args[0], id);
}

// An administrator's request: the user's session on this server ends at its next poll.
int run_logout(const Context& c, std::span<const std::string> args) {
    int32_t id = 0;
    parse_int(args[0], id);
    return c.slot<qz_admin_pair_fn>(QZ_SLOT_ADMIN_PAIR)(id, 1) == 0 ? exit_ok : exit_failed;
}

const Command table[] = {
    {"query", "query SQL [--int N|--text T|--null]...", check_sql, run_query},
    {"exec", "exec SQL [--int N|--text T|--null]...", check_sql, run_exec},
    {"config", "config get KEY | config set KEY VALUE", check_config, run_config},
    {"upload", "upload PATH", check_upload, run_upload},
    {"download", "download FILE_ID DIR", check_download, run_download},
    {"send", "send SERVER:DIV:USER TEXT", check_send, run_send},
    {"send-file", "send-file SERVER:DIV:USER PATH", check_send, run_send_file},
    {"inbox", "inbox", check_inbox, run_inbox},
    {"fetch", "fetch OFFER_ID DIR", check_fetch, run_fetch},
    {"logout", "logout USER_ID  (administrators: ends that user's session)", check_logout,
     run_logout},
    {"groups", "groups", check_groups, run_groups},
    {"group-create", "group-create NAME", check_group_create, run_group_create},
    {"group-add", "group-add GROUP_ID SERVER:DIV:USER...", check_group_add, run_group_add},
    {"group-members", "group-members GROUP_ID", check_group_id, run_group_members},
    {"group-send", "group-send GROUP_ID TEXT", check_group_send, run_group_send},
    {"group-messages", "group-messages GROUP_ID", check_group_id, run_group_messages},
    {"group-share", "group-share GROUP_ID PATH", check_group_share, run_group_share},
    {"group-files", "group-files GROUP_ID", check_group_id, run_group_files},
    {"group-fetch", "group-fetch GROUP_ID GROUPFILE_ID DIR", check_group_fetch, run_group_fetch},
};

}  // namespace

// The span views a static array, so the pointers find_command takes from it stay valid for the
// whole run.
std::span<const Command> commands() {
    return table;
}

}  // namespace qzcli
