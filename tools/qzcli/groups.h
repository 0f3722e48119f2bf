// qzcli's groups: create a group, add members, send and read group messages, share, list and
// fetch shared files. Each command logs in to the group server after the work-server login,
// as the client does: its address from the work server, its key from the program folder
// (resources/binary/292).
#pragma once

#include <span>
#include <string>

#include "cli.h"

namespace qzcli {

bool check_groups(std::span<const std::string> args);
int run_groups(const Context& c, std::span<const std::string> args);
bool check_group_create(std::span<const std::string> args);
int run_group_create(const Context& c, std::span<const std::string> args);
bool check_group_add(std::span<const std::string> args);
int run_group_add(const Context& c, std::span<const std::string> args);
bool check_group_id(std::span<const std::string> args);
int run_group_members(const Context& c, std::span<const std::string> args);
int run_group_messages(const Context& c, std::span<const std::string> args);
int run_group_files(const Context& c, std::span<const std::string> args);
bool check_group_send(std::span<const std::string> args);
int run_group_send(const Context& c, std::span<const std::string> args);
bool check_group_share(std::span<const std::string> args);
int run_group_share(const Context& c, std::span<const std::string> args);
bool check_group_fetch(std::span<const std::string> args);
int run_group_fetch(const Context& c, std::span<const std::string> args);

}  // namespace qzcli
