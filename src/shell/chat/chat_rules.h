// What a conversation window decides without drawing anything: the colour and size lists,
// the input format, the stored settings, the time text, how pictures are scaled, the file
// task lines and the names a fetched file takes. Texts are GBK, paths native.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct NamedColour {
    const char* name;
    int32_t value;  // COLORREF 0x00BBGGRR
};
// The colour list in its order ("Fushcia" as the list has always spelt it).
extern const std::array<NamedColour, 16> chat_colours;
// The size list: "11" to "35"; the fifth, "15", is the one a window starts with.
constexpr int32_t smallest_size = 11, largest_size = 35, default_size = 15;
constexpr int32_t size_count = largest_size - smallest_size + 1;

constexpr int32_t colour_self = 0x228B22;    // header of the own lines
constexpr int32_t colour_friend = 0xE22B8A;  // header of the friend's lines
constexpr int32_t colour_task_line = 0x666666;
constexpr int32_t header_twips = 225;
constexpr int32_t offer_name_twips = 324;
constexpr const char* chat_face = "宋体";  // UTF-8; the view falls back to a CJK face

// Height in twips of a size number, and the size number of a height (square root, cut).
constexpr int32_t twips_of_size(int32_t size) {
    return size * size;
}
int32_t size_of_twips(int32_t twips);
// A size number a peer sent, brought into the list's range for showing.
int32_t shown_size(int32_t size);

// The input's size and colour: what the stored settings select, "15" and "Black" otherwise.
struct InputFormat {
    int32_t size = default_size;
    int32_t colour = 0;
    int32_t twips() const { return twips_of_size(size); }
};

// The per-user keys "MeetingSetting_<division>_<user_code>@<suffix>".
std::string meeting_key(std::string_view division, std::string_view user_code,
                        std::string_view suffix);

// Reading and writing the stored choices; get answers nothing for a key that is absent.
struct SettingStore {
    std::function<std::optional<std::string>(const std::string& key)> get;
    std::function<void(const std::string& key, const std::string& value)> set;
};
// A stored colour selects the entry whose value printed in decimal equals it; a stored size
// the entry whose text equals it. Anything else leaves the default.
InputFormat stored_input_format(const SettingStore& store, std::string_view division,
                                std::string_view user_code);
void store_input_format(const SettingStore& store, std::string_view division,
                        std::string_view user_code, const InputFormat& f);

// Enter or Ctrl+Enter: which one sends.
enum class SendKey { enter, ctrl_enter };
SendKey stored_send_key(const SettingStore& store, std::string_view division,
                        std::string_view user_code);
void store_send_key(const SettingStore& store, std::string_view division,
                    std::string_view user_code, SendKey key);
// What an Enter key press does with this setting.
enum class EnterAction { send, line_break };
EnterAction enter_action(SendKey setting, bool ctrl);

// The header's time: "%4d-%02d-%02d %02d:%02d:%02d" local time, empty for 0.
std::string chat_time_text(std::time_t t);

// A picture shown in the conversation fits 92 × 92, each side capped on its own.
constexpr int32_t picture_view_limit = 92;
struct PictureSize {
    int32_t width, height;
    bool operator==(const PictureSize&) const = default;
};
PictureSize shown_picture_size(int32_t width, int32_t height);

// File task lines: "上传:" or "下载:", the name in 33 bytes, the status in 20, each cut on a
// character boundary to 30 or 17 bytes and "..." when longer. The fixed 63 bytes of the Parts'
// line are kept: the cut fields are padded back to their width.
enum class TaskDirection { upload = 0, download = 1 };
// The status is cut to its column; a last status (whole) is shown in full.
std::string task_line(TaskDirection d, std::string_view name, std::string_view status,
                      bool whole = false);
// The status of a task nothing has happened to yet.
std::string untouched_status();

// A file a person may send: a folder, a path that cannot be examined, or a file below
// 4,294,967,295 bytes.
bool sendable_path(const std::filesystem::path& p);
// "文件大小超过最大限度，请重新发送！"
std::string too_large_text();

// The name a fetched file takes in folder: the name itself when nothing there has it, else
// the first free "base(n)ext" (split at the last "." unless it is the first character;
// folders have no extension).
std::string numbered_name(std::string_view name, int n, bool folder);
std::string free_name(const std::filesystem::path& folder, std::string_view name, bool folder_item);

}  // namespace shell
