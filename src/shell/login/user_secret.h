// Per-user protection of a remembered secret: AES-256-GCM under a key file that only the user
// can read, $XDG_CONFIG_HOME/qzclient/user.key (made on first use, mode 0600). The protected
// form is text: "v1:" and the hexadecimal nonce, ciphertext and tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// $XDG_CONFIG_HOME/qzclient/user.key, or $HOME/.config/qzclient/user.key.
std::string user_key_path();

// None when no usable key can be read or made.
std::optional<std::string> protect(std::string_view plain,
                                   const std::string& key_path = user_key_path());
// None when the text is not a protected value, was made under another key or was altered.
std::optional<std::string> unprotect(std::string_view stored,
                                     const std::string& key_path = user_key_path());

// How "Config@user_pwd" is read: exactly 32 hexadecimal digits stand as they are, a protected
// value is unprotected, anything else reads as no password.
std::string remembered_password(std::string_view stored,
                                const std::string& key_path = user_key_path());

}  // namespace shell
