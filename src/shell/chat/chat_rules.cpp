/*
 * Holds the small rules of a conversation: text format and send key settings, what Enter does, the
 * task line's layout, and which files may be sent and under what name they are saved. The
 * functions keep no state between calls; settings are read and written through the store the
 * caller passes, under keys that meeting_key builds. Only sendable_path and free_name look at the
 * disk.
 */
#include "shell/chat/chat_rules.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "shell/notice/notice_text.h"

namespace shell {

// Values are COLORREF, blue in the high byte, so Red is 0x0000FF. Settings store them in decimal
// ("255"), and a stored colour counts only while it is in this table.
const std::array<NamedColour, 16> chat_colours = {{
    {"Black", 0x000000},
    {"Maroon", 0x000080},
    {"Green", 0x008000},
    {"Olive", 0x008080},
    {"Navy", 0x800000},
    {"Purple", 0x800080},
    {"Teal", 0x808000},
    {"Grey", 0x808080},
    {"Silver", 0xC0C0C0},
    {"Red", 0x0000FF},
    {"Lime", 0x00FF00},
    {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},
    {"Fushcia", 0xFF00FF},
    {"Aqua", 0xFFFF00},
    {"White", 0xFFFFFF},
}};

// The whole part of the square root: 200 gives 14, since 14 × 14 = 196 and 15 × 15 = 225. The two
// loops correct any rounding of the double, in 64 bits because 46341 squared overflows 32.
int32_t size_of_twips(int32_t twips) {
    if (twips <= 0) return 0;
    auto s = static_cast<int32_t>(std::sqrt(static_cast<double>(twips)));
    while (static_cast<int64_t>(s + 1) * (s + 1) <= twips) ++s;
    while (static_cast<int64_t>(s) * s > twips) --s;
    return s;
}

int32_t shown_size(int32_t size) {
    return size < smallest_size ? smallest_size : size > largest_size ? largest_size : size;
}

// Division "1", user "u7" and suffix "size" give "MeetingSetting_1_u7@size". A changed form would
// orphan the settings already stored.
std::string meeting_key(std::string_view division, std::string_view user_code,
                        std::string_view suffix) {
    std::string key = "MeetingSetting_";
    key.append(division).append("_").append(user_code).append("@").append(suffix);
    return key;
}

InputFormat stored_input_format(const SettingStore& store, std::string_view division,
                                std::string_view user_code) {
    // Stored text must match a listed colour or an allowed size exactly; otherwise, as with "012",
    // the default stays.
    InputFormat f;
    if (auto colour = store.get(meeting_key(division, user_code, "color"))) {
        for (const auto& c : chat_colours)
            if (std::to_string(c.value) == *colour) f.colour = c.value;
    }
    if (auto size = store.get(meeting_key(division, user_code, "size"))) {
        for (int32_t s = smallest_size; s <= largest_size; ++s)
            if (std::to_string(s) == *size) f.size = s;
    }
    return f;
}

void store_input_format(const SettingStore& store, std::string_view division,
                        std::string_view user_code, const InputFormat& f) {
    store.set(meeting_key(division, user_code, "size"), std::to_string(f.size));
    store.set(meeting_key(division, user_code, "color"), std::to_string(f.colour));
}

SendKey stored_send_key(const SettingStore& store, std::string_view division,
                        std::string_view user_code) {
    auto v = store.get(meeting_key(division, user_code, "sendtype"));
    // Only "1" selects Enter; a missing or unknown value means Ctrl+Enter.
    return v && *v == "1" ? SendKey::enter : SendKey::ctrl_enter;
}

void store_send_key(const SettingStore& store, std::string_view division,
                    std::string_view user_code, SendKey key) {
    store.set(meeting_key(division, user_code, "sendtype"), key == SendKey::enter ? "1" : "2");
}

// The two settings mirror each other: whichever of Enter and Ctrl+Enter does not send makes a line
// break.
EnterAction enter_action(SendKey setting, bool ctrl) {
    const bool sends = setting == SendKey::enter ? !ctrl : ctrl;
    return sends ? EnterAction::send : EnterAction::line_break;
}

std::string chat_time_text(std::time_t t) {
    return t == 0 ? std::string() : time_text(t);
}

// Each side is capped separately, so a picture over the limit in one direction only keeps its
// other side.
PictureSize shown_picture_size(int32_t width, int32_t height) {
    return {std::min(width, picture_view_limit), std::min(height, picture_view_limit)};
}

namespace {
// text in a field of width bytes: cut to width - 3 on a character boundary with "...", padded
// with spaces to width.
std::string field(std::string_view text, size_t width) {
    // Width counts bytes and must be at least 3, or width - 3 wraps. Eleven double-byte characters
    // in 20 bytes are cut to 16, not 17, and "..." makes 19; the padding supplies the last byte.
    std::string out;
    if (text.size() > width)
        out = std::string(gbk_cut(text, width - 3)) + "...";
    else
        out = std::string(text);
    out.resize(std::max(out.size(), width), ' ');
    return out;
}
}  // namespace

std::string task_line(TaskDirection d, std::string_view name, std::string_view status, bool whole) {
    static const std::string up = platform::gbk("上传:");
    static const std::string down = platform::gbk("下载:");
    // A long final status is shown in full, so a failure's reason is not cut. Any other line is 63
    // bytes: 5 + 33 + 1 + 20 + 4.
    const std::string shown = whole && status.size() > 20 ? std::string(status) : field(status, 20);
    return (d == TaskDirection::upload ? up : down) + field(name, 33) + " " + shown + "\r\n\r\n";
}

std::string untouched_status() {
    static const std::string s = platform::gbk("未处理");
    return s;
}

bool sendable_path(const std::filesystem::path& p) {
    struct stat st {};
    // A path that cannot be examined passes, because this only answers whether a file is too
    // large. Folders pass whatever they contain.
    if (::stat(p.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return true;
    return static_cast<uint64_t>(st.st_size) < 4294967295ull;
}

std::string too_large_text() {
    static const std::string s = platform::gbk("文件大小超过最大限度，请重新发送！");
    return s;
}

// "a.tar.gz" with 2 becomes "a.tar(2).gz". A leading dot is not an extension, so ".rc" gives
// ".rc(1)", and a folder "v1.2" gives "v1.2(1)".
std::string numbered_name(std::string_view name, int n, bool folder) {
    size_t dot = folder ? std::string_view::npos : name.rfind('.');
    if (dot == 0) dot = std::string_view::npos;
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    char number[16];
    std::snprintf(number, sizeof number, "(%d)", n);
    return std::string(base) + number + std::string(ext);
}

std::string free_name(const std::filesystem::path& folder, std::string_view name,
                      bool folder_item) {
    std::error_code ec;
    // A failed check does not count as free, so the search goes on with numbered names.
    if (!std::filesystem::exists(folder / std::string(name), ec) && !ec) return std::string(name);
    for (int n = 1;; ++n) {
        std::string candidate = numbered_name(name, n, folder_item);
        if (!std::filesystem::exists(folder / candidate, ec) && !ec) return candidate;
        // Bounds the search when no check ever succeeds; this last candidate is returned without
        // being known to be free.
        if (n == 1 << 20) return candidate;
    }
}

}  // namespace shell
