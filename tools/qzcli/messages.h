// qzcli's messages and file offers: send, send-file, inbox and fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"

namespace qzcli {

// SERVER:DIV:USER as typed: the work server's id, the division code (UTF-8) and the user id,
// the numbers the network addresses users by (inbox prints senders the same way).
struct Recipient {
    int32_t server_id = 0;
    std::string division;
    int32_t user_id = 0;
};
std::optional<Recipient> parse_recipient(std::string_view text);

// The text a chat message's content shows (GBK): plain text, or the text of a structured
// message without its pictures. Nothing for file offers and formats that show nothing.
std::optional<std::string> content_text(std::string_view content);

// The time text of a message or offer: local time, empty for 0.
std::string time_text(int32_t seconds);

bool check_send(std::span<const std::string> args);
int run_send(const Context& c, std::span<const std::string> args);
int run_send_file(const Context& c, std::span<const std::string> args);
bool check_inbox(std::span<const std::string> args);
int run_inbox(const Context& c, std::span<const std::string> args);
bool check_fetch(std::span<const std::string> args);
int run_fetch(const Context& c, std::span<const std::string> args);

}  // namespace qzcli
