#include "groups.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "group/keys.h"
#include "group/operations.h"
#include "group/requests.h"
#include "messages.h"
#include "platform/appdir.h"
#include "transfer/admin.h"
#include "transfer/download.h"
#include "transfer/local_files.h"
#include "transfer/requests.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"

namespace qzcli {
namespace {

namespace fs = std::filesystem;
using wsclient::QZException;

bool parse_id(std::string_view s, int& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

std::string session_value(const char* key) {
    return wsclient::current_config()->get(key, "");
}

// Logs in to the group server as the client does once its work-server session stands.
bool group_session() {
    try {
        transfer::GroupServerAddress a = transfer::group_server_address();
        wsclient::ConfigStore& cfg = *wsclient::current_config();
        cfg.set("groupserver_ip", a.address);
        cfg.set("groupserver_port", std::to_string(a.port));
        cfg.set("groupserver_udpport", std::to_string(a.udp_port));
    } catch (const QZException& e) {
        wsclient::show(e);
        return false;
    }
    if (!group::has_server_key()) {
        const fs::path key = fs::path(platform::program_folder()) / "resources" / "binary" / "292";
        try {
            group::load_server_key_file(key);
        } catch (const std::exception& e) {
            std::cerr << "qzcli: cannot read the group server's key " << escaped_cell(key.string())
                      << ": " << e.what() << "\n";
            return false;
        }
    }
    // The group server asks the user's own server who the user is; the names sent are not
    // taken as they come.
    if (!group::group_login(session_value("workserver_id"), session_value("division"),
                            session_value("division_name"), session_value("user_id"),
                            session_value("user_code"), session_value("user_name"))) {
        std::cerr << "qzcli: the group server did not log this user in\n";
        return false;
    }
    return true;
}

// The exit status of a group operation's result, its reason on standard error.
int outcome(int result, const char* what) {
    if (result == 0) return exit_ok;
    if (result == -2)
        std::cerr << "qzcli: " << what << ": the group server did not answer in time\n";
    else if (result == -1)
        std::cerr << "qzcli: " << what << " failed\n";
    else
        std::cerr << "qzcli: the group server refused to " << what << " (result " << result
                  << ")\n";
    return exit_failed;
}

// A list a load filled, freed on every path.
struct Loaded {
    group::RecordList* list = nullptr;
    ~Loaded() { wsclient::free_record_list(&list); }
    template <class T>
    std::vector<T*> records() const {
        std::vector<T*> out;
        if (!list) return out;
        for (std::size_t i = 0; i < list->size(); ++i)
            if (T* r = group::record_at<T>(*list, i)) out.push_back(r);
        return out;
    }
};

std::string user_cell(const group::UserRecord& u) {
    return std::to_string(u.user_sid) + ":" + output_cell(u.user_dcode) + ":" +
           std::to_string(u.user_id);
}

int role_of(int flag) {
    return flag == 1 ? 1 : 2;
}

int group_arg(std::span<const std::string> args) {
    int id = 0;
    parse_id(args[0], id);
    return id;
}

}  // namespace

bool check_groups(std::span<const std::string> args) {
    return args.empty();
}

int run_groups(const Context& c, std::span<const std::string>) {
    if (!group_session()) return exit_failed;
    Loaded l;
    if (int status = outcome(group::loadGroupInfo(&l.list), "list the groups")) return status;
    for (const group::GroupInfo* g : l.records<group::GroupInfo>())
        *c.out << g->group_id << '\t' << output_cell(g->group_name) << '\t' << role_of(g->flag)
               << '\t' << output_cell(g->ctime) << '\t' << output_cell(g->group_bulletin) << '\n';
    return exit_ok;
}

bool check_group_create(std::span<const std::string> args) {
    return args.size() == 1 && !args[0].empty();
}

int run_group_create(const Context& c, std::span<const std::string> args) {
    std::string name;
    if (!to_gbk(args[0], name) || !group_session()) return exit_failed;
    int id = -1;
    std::string ctime;
    if (int status = outcome(group::createGroup(name, &id, &ctime), "create the group"))
        return status;
    *c.out << id << '\t' << output_cell(ctime) << '\n';
    return exit_ok;
}

bool check_group_add(std::span<const std::string> args) {
    int id = 0;
    if (args.size() < 2 || !parse_id(args[0], id)) return false;
    for (const std::string& a : args.subspan(1))
        if (!parse_recipient(a)) return false;
    return true;
}

int run_group_add(const Context&, std::span<const std::string> args) {
    // Who each one is (code, name, division name) the group server asks the member's own
    // server; the address is all it takes.
    std::vector<group::UserRecord> members;
    for (const std::string& a : args.subspan(1)) {
        Recipient r = *parse_recipient(a);
        group::UserRecord u;
        u.user_sid = r.server_id;
        u.user_id = r.user_id;
        if (!to_gbk(r.division, u.user_dcode)) return exit_failed;
        members.push_back(std::move(u));
    }
    if (!group_session()) return exit_failed;
    return outcome(group::addGroupUsers(group_arg(args), members), "add the members");
}

bool check_group_id(std::span<const std::string> args) {
    int id = 0;
    return args.size() == 1 && parse_id(args[0], id);
}

int run_group_members(const Context& c, std::span<const std::string> args) {
    if (!group_session()) return exit_failed;
    Loaded l;
    if (int status = outcome(group::loadGroupUser(group_arg(args), &l.list), "list the members"))
        return status;
    for (const group::GroupMember* m : l.records<group::GroupMember>())
        *c.out << user_cell(m->user) << '\t' << output_cell(m->user.user_code) << '\t'
               << output_cell(m->user.user_name) << '\t' << role_of(m->flag) << '\n';
    return exit_ok;
}

int run_group_messages(const Context& c, std::span<const std::string> args) {
    if (!group_session()) return exit_failed;
    Loaded l;
    if (int status = outcome(group::loadGroupMsgHis(group_arg(args), &l.list), "read the messages"))
        return status;
    // Oldest first, as the group server keeps them; a content without text shows empty.
    for (const group::GroupMessage* m : l.records<group::GroupMessage>())
        *c.out << user_cell(m->user) << '\t' << output_cell(m->user.user_name) << '\t'
               << output_cell(m->ctime) << '\t' << output_cell(content_text(m->msg).value_or(""))
               << '\n';
    return exit_ok;
}

int run_group_files(const Context& c, std::span<const std::string> args) {
    if (!group_session()) return exit_failed;
    Loaded l;
    if (int status = outcome(group::loadGroupFile(group_arg(args), &l.list), "list the files"))
        return status;
    for (const group::GroupFile* f : l.records<group::GroupFile>())
        *c.out << f->groupfile_id << '\t' << user_cell(f->user) << '\t'
               << output_cell(f->user.user_name) << '\t' << output_cell(f->ctime) << '\t'
               << output_cell(f->file_name) << '\t' << output_cell(f->file_size) << '\t'
               << (f->file_type != 0 ? "folder" : "file") << '\t' << output_cell(f->file_md5)
               << '\n';
    return exit_ok;
}

bool check_group_send(std::span<const std::string> args) {
    int id = 0;
    return args.size() == 2 && parse_id(args[0], id);
}

int run_group_send(const Context&, std::span<const std::string> args) {
    std::string text;
    if (!to_gbk(args[1], text) || !group_session()) return exit_failed;
    // Plain text, as send sends it to one person.
    transfer::BodyWriter content;
    content.int16(1);
    return outcome(group::sendGroupMsg(group_arg(args), content.bytes() + text),
                   "send the message");
}

bool check_group_share(std::span<const std::string> args) {
    int id = 0;
    return args.size() == 2 && parse_id(args[0], id) && !args[1].empty();
}

int run_group_share(const Context&, std::span<const std::string> args) {
    std::error_code ec;
    if (!fs::exists(args[1], ec)) {
        std::cerr << "qzcli: " << args[1] << ": no such file or folder\n";
        return exit_failed;
    }
    if (!group_session()) return exit_failed;
    // No progress callback: the standard progress window, drawn on the terminal.
    return outcome(group::shareGroupFile(group_arg(args), args[1], nullptr, 0), "share the file");
}

bool check_group_fetch(std::span<const std::string> args) {
    int id = 0, file = 0;
    return args.size() == 3 && parse_id(args[0], id) && parse_id(args[1], file) && !args[2].empty();
}

int run_group_fetch(const Context& c, std::span<const std::string> args) {
    std::error_code ec;
    const fs::path folder = fs::absolute(args[2], ec);
    if (ec || !fs::is_directory(folder, ec)) {
        std::cerr << "qzcli: " << args[2] << " is not a folder\n";
        return exit_failed;
    }
    int groupfile_id = 0;
    parse_id(args[1], groupfile_id);
    if (!group_session()) return exit_failed;
    Loaded l;
    if (int status = outcome(group::loadGroupFile(group_arg(args), &l.list), "list the files"))
        return status;
    const group::GroupFile* file = nullptr;
    for (const group::GroupFile* f : l.records<group::GroupFile>())
        if (f->groupfile_id == groupfile_id) file = f;
    if (!file) {
        std::cerr << "qzcli: the group has no shared file " << groupfile_id << "\n";
        return exit_failed;
    }
    // The sharer chose the name: it lands here only as one plain component.
    std::string name;
    try {
        name = transfer::checked_name(file->file_name, wsclient::err_file_info);
    } catch (const QZException&) {
        std::cerr << "qzcli: the shared file's name " << output_cell(file->file_name)
                  << " cannot be used here\n";
        return exit_failed;
    }
    const fs::path local = folder / name;
    if (fs::exists(fs::symlink_status(local, ec))) {
        std::cerr << "qzcli: " << escaped_cell(local.string()) << " exists already\n";
        return exit_failed;
    }
    const bool is_folder = file->file_type != 0;
    // A folder is made under the target folder with the group's name for it.
    const std::string target = is_folder ? std::string() : local.string();
    if (int status =
            outcome(group::downloadGroupFile(*file, folder.string() + "/", target, nullptr, 0),
                    "fetch the file"))
        return status;
    if (!is_folder) {
        // The bytes must be the ones shared, whatever the file's server now keeps as that id.
        char digest[32];
        bool same = false;
        try {
            transfer::file_md5(local.string(), digest);
            same = file->file_md5.size() == 32;
            for (std::size_t i = 0; same && i < 32; ++i)
                same = std::tolower(static_cast<unsigned char>(digest[i])) ==
                       std::tolower(static_cast<unsigned char>(file->file_md5[i]));
        } catch (const QZException& e) {
            wsclient::show(e);
        }
        if (!same) {
            fs::remove(local, ec);
            std::cerr << "qzcli: the fetched file does not have the digest it was shared with\n";
            return exit_failed;
        }
    }
    *c.out << escaped_cell(local.string()) << '\n';
    return exit_ok;
}

}  // namespace qzcli
