// Texts of the new-file notice: sizes, times and the notice itself. All results are GBK.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace shell {

// "%0.02f %s" with the largest of GB, MB, KB whose quotient is at least 1 (else KB); a
// negative size gives the empty text.
std::string size_text(int64_t bytes);

// The size text of a size that travelled in 32 bits (a notice's or an offer's): read signed,
// sizes of 2 to 4 GiB come negative.
std::string wire_size_text(int64_t size);

// Local calendar time as "YYYY-MM-DD hh:mm:ss".
std::string time_text(std::time_t t);

struct NewFileFacts {
    std::string sender;  // GBK
    std::string file_name;
    int64_t file_size = 0;  // the notice's 32 bits, signed or not
    std::time_t time = 0;
    std::string remark;
};
// The text the notice window shows for a new file.
std::string new_file_notice_text(const NewFileFacts& f);

// Notice modes: what the notice is about.
enum NoticeMode : int { notice_new_file = 1, notice_group_message = 2 };

// The text the window shows for a mode: group messages sit four lines lower.
std::string shown_notice_text(std::string_view text, int mode);

}  // namespace shell
