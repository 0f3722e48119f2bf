// The command line as start-up reads it: tokens split at spaces and tabs, and the switches
// they make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// argv[1..] split at spaces and tabs.
std::vector<std::string> split_command_line(int argc, char** argv);

// Overwrites, in place, every argument of argv that holds one of the first count tokens, so
// that other users of the machine no longer read them in the process list.
void wipe_command_line(int argc, char** argv, size_t count);

struct AutoLogin {
    std::string ip;
    int port = 0;
    std::string port_text;  // the token as given, stored as it stands
    std::string division;
    std::string user_code;
    std::string password;  // the stored form
};

// "-g" "client" as the first two tokens.
bool group_client_only(const std::vector<std::string>& tokens);
// "_AutoLogin" ip port division user password as the first six of at least six tokens.
std::optional<AutoLogin> auto_login(const std::vector<std::string>& tokens);
// "_UpLoadApp" as the only token.
bool upload_app(const std::vector<std::string>& tokens);
// "_AutoLoad" id as exactly two tokens; the id read as hexadecimal.
std::optional<uint32_t> auto_load(const std::vector<std::string>& tokens);

}  // namespace shell
