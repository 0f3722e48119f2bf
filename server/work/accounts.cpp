/*
 * Checks logins, looks accounts up and adds them in the table qz_account. add stores the salt and
 * the iteration count beside the hash, and verify repeats the derivation from those stored values.
 * verify and find share one column list, whose rows account_of turns into an Account.
 */
#include "server/work/accounts.h"

#include "server/net/crypto.h"

namespace qzserver {

namespace {
Account account_of(const Row& r) {
    Account a;
    a.user_id = static_cast<int32_t>(int_of(r[0]));
    a.division = text_of(r[1]);
    a.user_code = text_of(r[2]);
    a.kind = static_cast<int32_t>(int_of(r[3]));
    a.user_name = text_of(r[4]);
    a.user_type = static_cast<int32_t>(int_of(r[5]));
    a.is_admin = int_of(r[6]) != 0;
    return a;
}
// The order is a contract with account_of, which reads positions 0 to 6. verify appends salt, hash
// and iterations as 7, 8 and 9, so a column added here moves those as well.
constexpr const char* columns = "user_id, div, user_code, kind, user_name, user_type, is_admin";
}  // namespace

std::optional<Account> Accounts::verify(const std::string& division, const std::string& user_code,
                                        int32_t kind, const std::string& password_form) {
    // Logins never wait behind a client's statements.
    auto rows = db_.read(std::string("select ") + columns +
                             ", pwd_salt, pwd_hash, pwd_iterations from qz_account"
                             " where div = ?1 and user_code = ?2 and kind = ?3 and status <> 3",
                         {division, user_code, int64_t{kind}});
    if (rows.empty()) {
        // Same work for an unknown user, so timing does not tell which users exist.
        pbkdf2_sha256(password_form, "qz-no-such-user", password_iterations);
        return std::nullopt;
    }
    const Row& r = rows.front();
    auto iterations = static_cast<int>(int_of(r[9]));
    // The stored count decides how long a login computes, so a value out of range is refused
    // before any hashing.
    if (iterations < 1 || iterations > 10'000'000) return std::nullopt;
    // Using the row's own count keeps old passwords valid when password_iterations changes.
    std::string hash = pbkdf2_sha256(password_form, text_of(r[7]), iterations);
    if (!equal_secret(hash, text_of(r[8]))) return std::nullopt;
    return account_of(r);
}

// Unlike verify, this does not look at status, so a disabled account is found too.
std::optional<Account> Accounts::find(const std::string& division, int32_t user_id) {
    auto rows = db_.read(
        std::string("select ") + columns + " from qz_account where div = ?1 and user_id = ?2",
        {division, int64_t{user_id}});
    if (rows.empty()) return std::nullopt;
    return account_of(rows.front());
}

void Accounts::add(const Account& a, const std::string& password_form) {
    // A fresh salt for each account gives equal passwords different hashes.
    std::string salt = random_bytes(16);
    std::string hash = pbkdf2_sha256(password_form, salt, password_iterations);
    db_.execute(
        "insert into qz_account (user_id, div, user_code, kind, user_name, user_type, is_admin,"
        " pwd_salt, pwd_hash, pwd_iterations) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {int64_t{a.user_id}, a.division, a.user_code, int64_t{a.kind}, a.user_name,
         int64_t{a.user_type}, int64_t{a.is_admin ? 1 : 0}, Blob{salt}, Blob{hash},
         int64_t{password_iterations}});
}

}  // namespace qzserver
