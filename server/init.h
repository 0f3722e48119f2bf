// `qzserver init`: a fresh data folder for one role.
#pragma once

#include <filesystem>
#include <string>

namespace qzserver {

// No demo work server takes this id, so a group server started beside them registers.
constexpr int default_group_server_id = 100;

struct InitOptions {
    std::filesystem::path data;
    std::string role;
    bool demo = false;
    int server_id = 0;  // 0: the role's default, 1 for a work server, 100 for a group server
    std::string year = "2024";  // the work server's set_year and its organisation scope
    // Where the demo's function modules come from (work role with demo); empty: the
    // build's module folder.
    std::filesystem::path modules;
    std::string database;  // work role: a database server's connection string
};

// Throws std::runtime_error with a reason for the operator.
void init_data(const InitOptions& options);

}  // namespace qzserver
