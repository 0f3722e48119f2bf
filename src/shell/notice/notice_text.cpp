#include "shell/notice/notice_text.h"

#include <cstdint>
#include <cstdio>

#include "platform/text.h"

namespace shell {

std::string size_text(int64_t bytes) {
    if (bytes < 0) return {};
    struct Unit {
        double size;
        const char* name;
    };
    static constexpr Unit units[] = {
        {1024.0 * 1024 * 1024, "GB"}, {1024.0 * 1024, "MB"}, {1024.0, "KB"}};
    const Unit* chosen = &units[2];
    for (const Unit& u : units) {
        if (static_cast<double>(bytes) / u.size >= 1) {
            chosen = &u;
            break;
        }
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%0.02f %s", static_cast<double>(bytes) / chosen->size,
                  chosen->name);
    return buffer;
}

std::string wire_size_text(int64_t size) {
    return size_text(size < 0 && size >= INT32_MIN ? size + (int64_t{1} << 32) : size);
}

std::string time_text(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

std::string new_file_notice_text(const NewFileFacts& f) {
    static const std::string head = platform::gbk("您收到了一个新文件\r\n　发件人:    ");
    static const std::string name = platform::gbk("\r\n　文件名:    ");
    static const std::string size = platform::gbk("\r\n　文件大小:  ");
    static const std::string sent = platform::gbk("\r\n　发送时间:  ");
    static const std::string remark = platform::gbk("\r\n　备注:      ");
    return head + f.sender + name + f.file_name + size + wire_size_text(f.file_size) + sent +
           time_text(f.time) + remark + f.remark;
}

std::string shown_notice_text(std::string_view text, int mode) {
    if (mode == notice_group_message) return "\r\n\r\n\r\n\r\n" + std::string(text);
    return std::string(text);
}

}  // namespace shell
