// Users who may log in. A password is kept as PBKDF2-SHA256 over the client's stored form
// (32 lowercase hex digits of the MD5 of what the user types), with a salt of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/store/database.h"

namespace qzserver {

constexpr int32_t kind_platform = 0;  // t_pubuser, login flag 0
constexpr int32_t kind_sibling = -9;  // vrnt_user, login flag -9
constexpr int password_iterations = 20000;

struct Account {
    int32_t user_id = 0;
    std::string division;
    std::string user_code;
    int32_t kind = kind_platform;
    std::string user_name;  // GBK
    int32_t user_type = 1;
    bool is_admin = false;
};

class Accounts {
  public:
    explicit Accounts(Database& db) : db_(db) {}
    // The account when division, code, kind and password form all match and it is enabled.
    std::optional<Account> verify(const std::string& division, const std::string& user_code,
                                  int32_t kind, const std::string& password_form);
    std::optional<Account> find(const std::string& division, int32_t user_id);
    void add(const Account& a, const std::string& password_form);

  private:
    Database& db_;
};

}  // namespace qzserver
