// What the login dialog decides: the cached server and division lists, the remembered
// password's placeholder, the check-box rules and the values stored on OK. The dialog only
// shows this state and forwards the person's actions. Texts are GBK.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wsclient/server_list.h"

namespace wsclient {
class ConfigStore;
}

namespace shell {

struct ListItem {
    std::string text;
    int data = 0;  // index into the cache; refresh_item for "刷新..."
    bool operator==(const ListItem&) const = default;
};
constexpr int refresh_item = -1;

class LoginForm {
  public:
    // The password edit holds at most this many characters.
    static constexpr int max_password_chars = 255;

    using DirectoryFetch =
        std::function<std::vector<wsclient::DirectoryEntry>(const std::string&, uint16_t)>;
    using DivisionFetch =
        std::function<std::vector<wsclient::DivisionEntry>(const std::string&, uint16_t)>;

    // Fetchers default to asking the server directory and the work server.
    explicit LoginForm(wsclient::ConfigStore& store, DirectoryFetch directory = {},
                       DivisionFetch divisions = {});

    // Every time the dialog opens. another_copy_open: another copy has its main window open.
    void open(bool another_copy_open);

    // Person's actions. The choose_* return true when the list's drop-down should open.
    bool choose_server(int row);
    bool choose_division(int row);
    void set_auto_login(bool checked);
    void set_remember_password(bool checked);
    void set_other_system_user(bool checked) { other_system_user = checked; }
    void set_user_text(std::string text) { user_text = std::move(text); }
    void set_password_text(std::string text) { password_text = std::move(text); }

    // The first change of the password edit replaces its content. Given the new content's
    // length in characters and whether text was selected before the change, returns how
    // many of its last characters stay (0: the edit becomes empty); -1 when the change is an
    // ordinary one. The caret goes after the first character.
    int first_password_change(int new_length, bool had_selection);

    enum class Field { none, server, division, user, password };
    struct Outcome {
        bool accepted = false;
        // Shown with the caption "提示" when not empty; when accepted, something the person
        // should know about what was stored (the password could not be remembered).
        std::string message;
        Field focus = Field::none;
    };
    // OK: checks the fields and, when they are complete, stores the values.
    Outcome accept();

    // What the dialog shows.
    std::vector<ListItem> servers;
    std::vector<ListItem> divisions;
    int server_row = -1;  // selected row, -1 none
    int division_row = -1;
    std::string user_text;
    std::string password_text;
    bool password_edited = false;
    bool auto_login = false;
    bool remember_password = false;
    bool other_system_user = false;
    bool show_other_system_box = true;
    bool focus_password = false;

  private:
    void fill_servers();
    // fetch_if_empty: a server without cached divisions is asked for them first.
    void fill_divisions(int server, const std::string* wanted_code, bool fetch_if_empty = true);
    // False after a failure (shown); the cache is left as it was.
    bool refresh_servers();
    bool refresh_divisions(int server);
    int selected_server() const;

    bool placeholder_ = false;  // the password edit shows the remembered password's row of "0"

    wsclient::ConfigStore& store_;
    DirectoryFetch fetch_directory_;
    DivisionFetch fetch_divisions_;
};

}  // namespace shell
