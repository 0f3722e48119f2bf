#include "shell/login/login_form.h"

#include <algorithm>

#include "platform/text.h"
#include "shell/login/user_secret.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"

namespace shell {
namespace {

std::string server_key(int i, std::string_view entry) {
    return "WorkServer" + std::to_string(i) + "@" + std::string(entry);
}
std::string division_key(int i, std::string_view entry, int j) {
    return server_key(i, entry) + std::to_string(j);
}

// The directory lists group servers beside the work servers, marked with this text; they
// take no logins, and the client finds them through the work server instead.
constexpr std::string_view group_server_text = "group";

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

}  // namespace

LoginForm::LoginForm(wsclient::ConfigStore& store, DirectoryFetch directory,
                     DivisionFetch divisions)
    : store_(store),
      fetch_directory_(directory ? std::move(directory)
                                 : DirectoryFetch(wsclient::fetch_directory)),
      fetch_divisions_(divisions ? std::move(divisions)
                                 : DivisionFetch(wsclient::fetch_divisions)) {}

void LoginForm::open(bool another_copy_open) {
    int client_local = store_.get_int("Config@clientlocal", 1);

    fill_servers();
    auto ip = store_.get("ServerInfo@ip");
    auto port = static_cast<uint16_t>(store_.get_int("ServerInfo@port", 0));
    for (size_t row = 0; row < servers.size(); ++row) {
        int i = servers[row].data;
        if (i == refresh_item) continue;
        if (ip && store_.get(server_key(i, "ip")) == ip &&
            static_cast<uint16_t>(store_.get_int(server_key(i, "port"), 0)) == port) {
            server_row = static_cast<int>(row);
            std::string wanted = store_.get("ServerInfo@div", "");
            fill_divisions(i, &wanted);
            break;
        }
    }

    show_other_system_box = client_local == 1;
    focus_password = !user_text.empty();

    // A repeated attempt keeps what was typed: a user code beginning with "_" is never the
    // last login, and the last login's password must not go with it.
    const std::string last_login = store_.get("Config@lastlogin", "");
    if (user_text.empty()) user_text = last_login;
    password_text.clear();
    password_edited = false;
    // A remembered password that no longer opens (the key file gone or changed) counts as
    // none: no placeholder, so the person types it.
    placeholder_ = !another_copy_open && store_.get_int("Config@checkpassword", 0) == 1 &&
                   user_text == last_login &&
                   !remembered_password(store_.get("Config@user_pwd", "")).empty();
    if (placeholder_) {
        // The length is a stored setting (a server may set it too): no more than the edit
        // holds, not a huge allocation.
        int length = std::clamp(store_.get_int("Config@user_pwdleng", 0), 0, max_password_chars);
        password_text.assign(static_cast<size_t>(length), '0');
    }

    auto_login = store_.get_int("Config@checkautologin", 0) == 1;
    remember_password = store_.get_int("Config@checkpassword", 0) == 1;
    other_system_user = store_.get_int("Config@checkvrntlocal", 0) == 1;
}

void LoginForm::fill_servers() {
    servers.clear();
    divisions.clear();
    server_row = division_row = -1;
    int count = store_.get_int("ServerInfo@sernum", 0);
    for (int i = 0; i < count; ++i) servers.push_back({store_.get(server_key(i, "name"), ""), i});
    servers.push_back({platform::gbk("刷新..."), refresh_item});
}

void LoginForm::fill_divisions(int i, const std::string* wanted_code, bool fetch_if_empty) {
    divisions.clear();
    division_row = -1;
    if (i < 0) return;
    int count = store_.get_int(server_key(i, "divnum"), 0);
    if (count == 0 && fetch_if_empty) {
        refresh_divisions(i);
        count = store_.get_int(server_key(i, "divnum"), 0);
    }
    for (int j = 0; j < count; ++j)
        divisions.push_back({store_.get(division_key(i, "divname", j), ""), j});
    divisions.push_back({platform::gbk("刷新..."), refresh_item});
    if (wanted_code) {
        for (int j = 0; j < count; ++j)
            if (store_.get(division_key(i, "divcode", j), "") == *wanted_code) division_row = j;
    }
    if (division_row < 0 && count == 1) division_row = 0;
}

int LoginForm::selected_server() const {
    if (server_row < 0 || server_row >= static_cast<int>(servers.size())) return -1;
    return servers[static_cast<size_t>(server_row)].data;
}

bool LoginForm::choose_server(int row) {
    const int before = server_row;
    server_row = row;
    int i = selected_server();
    if (i != refresh_item) {
        fill_divisions(i, nullptr);
        return false;
    }
    // A failed refresh changes nothing: lists and selection stay, no drop-down.
    if (!refresh_servers()) {
        server_row = before;
        return false;
    }
    return true;
}

bool LoginForm::choose_division(int row) {
    const int before = division_row;
    division_row = row;
    if (row < 0 || row >= static_cast<int>(divisions.size()) ||
        divisions[static_cast<size_t>(row)].data != refresh_item)
        return false;
    int i = selected_server();
    if (i < 0 || !refresh_divisions(i)) {
        division_row = before;
        return false;
    }
    fill_divisions(i, nullptr, false);
    division_row = divisions.size() > 1 ? 0 : -1;
    return true;
}

bool LoginForm::refresh_servers() {
    std::vector<wsclient::DirectoryEntry> list;
    try {
        list = fetch_directory_(store_.get("SyncServer@ip", "127.0.0.1"),
                                static_cast<uint16_t>(store_.get_int("SyncServer@port", 13000)));
    } catch (const wsclient::QZException& e) {
        wsclient::show(e);
        return false;
    }
    // Only work servers are offered for login.
    std::erase_if(list,
                  [](const wsclient::DirectoryEntry& e) { return e.text == group_server_text; });
    store_.set("ServerInfo@sernum", std::to_string(list.size()));
    for (size_t n = 0; n < list.size(); ++n) {
        int i = static_cast<int>(n);
        const auto& e = list[n];
        // Cached divisions belong to an address: a different server at this index starts
        // without them, so they are fetched from it again.
        if (store_.get(server_key(i, "ip")) != e.ip ||
            store_.get(server_key(i, "port")) != std::to_string(e.port))
            store_.set(server_key(i, "divnum"), "0");
        store_.set(server_key(i, "id"), std::to_string(e.server_id));
        store_.set(server_key(i, "name"), e.name);
        store_.set(server_key(i, "ip"), e.ip);
        store_.set(server_key(i, "port"), std::to_string(e.port));
    }
    fill_servers();
    return true;
}

bool LoginForm::refresh_divisions(int i) {
    std::vector<wsclient::DivisionEntry> list;
    try {
        list = fetch_divisions_(store_.get(server_key(i, "ip"), ""),
                                static_cast<uint16_t>(store_.get_int(server_key(i, "port"), 0)));
    } catch (const wsclient::QZException& e) {
        wsclient::show(e);
        return false;
    }
    store_.set(server_key(i, "divnum"), std::to_string(list.size()));
    for (size_t n = 0; n < list.size(); ++n) {
        int j = static_cast<int>(n);
        store_.set(division_key(i, "divcode", j), list[n].code);
        store_.set(division_key(i, "divname", j), list[n].name);
    }
    return true;
}

void LoginForm::set_auto_login(bool checked) {
    auto_login = checked;
    if (checked) remember_password = true;
}

void LoginForm::set_remember_password(bool checked) {
    remember_password = checked;
    if (!checked) auto_login = false;
}

int LoginForm::first_password_change(int new_length, bool had_selection) {
    if (password_edited) return -1;
    password_edited = true;
    int placeholder = static_cast<int>(password_text.size());
    // Without a placeholder there is nothing to replace: typing and pasting are ordinary.
    if (placeholder == 0) return -1;
    int remembered = store_.get_int("Config@user_pwdleng", 0);
    if (new_length >= remembered || !had_selection) {
        // What was typed into the placeholder: one key, or a whole pasted text.
        return std::max(1, std::min(new_length, new_length - placeholder));
    }
    return 0;
}

LoginForm::Outcome LoginForm::accept() {
    int i = selected_server();
    if (i < 0) return {false, platform::gbk("请选择服务器！"), Field::server};
    if (division_row < 0 || division_row >= static_cast<int>(divisions.size()))
        return {false, platform::gbk("请选择行政区划！"), Field::division};
    int j = divisions[static_cast<size_t>(division_row)].data;
    if (j == refresh_item) return {false, {}, Field::none};

    std::string user = trimmed(user_text);
    if (user.empty()) return {false, platform::gbk("请输入用户名！"), Field::user};
    if (password_text.empty()) return {false, platform::gbk("请输入用户密码！"), Field::password};

    store_.set("ServerInfo@ip", store_.get(server_key(i, "ip"), ""));
    store_.set("ServerInfo@port", store_.get(server_key(i, "port"), ""));
    store_.set("ServerInfo@div", store_.get(division_key(i, "divcode", j), ""));
    store_.set("ServerInfo@divname", store_.get(division_key(i, "divname", j), ""));
    store_.set("user_code", user);

    // The untouched placeholder stands for the last login's password, for that user only.
    std::string password;
    if (placeholder_ && !password_edited && user == store_.get("Config@lastlogin", ""))
        password = remembered_password(store_.get("Config@user_pwd", ""));
    else
        password = wsclient::stored_password_form(password_text);
    store_.set("user_pwd", password);

    // Codes beginning with "_" are service logins, never offered as the next user: what is
    // remembered (password and automatic login) stays the last login's.
    if (user.starts_with('_')) {
        store_.set("Config@checkvrntlocal", other_system_user ? "1" : "0");
        return {true, {}, Field::none};
    }

    if (auto_login) {
        store_.set("Config@checkautologin", "1");
        store_.set("Config@checkpassword", "1");
    } else {
        store_.set("Config@checkautologin", "0");
    }

    std::optional<std::string> kept;
    std::string notice;
    if (remember_password) {
        kept = protect(password);
        if (!kept)
            notice =
                platform::gbk("无法记住密码：本机的用户密钥不可用。下次登录时请重新输入密码。");
    }
    if (kept) {
        store_.set("Config@checkpassword", "1");
        store_.set("Config@user_pwd", *kept);
        store_.set("Config@user_pwdleng", std::to_string(password_text.size()));
    } else {
        // Not remembered, or no per-user key to protect it with: never kept in the clear.
        store_.set("Config@user_pwdleng", "0");
        store_.set("Config@checkpassword", "0");
        store_.set("Config@checkautologin", "0");
        store_.set("Config@user_pwd", "");
    }

    store_.set("Config@checkvrntlocal", other_system_user ? "1" : "0");
    store_.set("Config@lastlogin", user);
    return {true, notice, Field::none};
}

}  // namespace shell
