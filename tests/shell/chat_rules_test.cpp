// What the conversation windows decide without drawing: settings, texts, sizes and names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/text.h"
#include "shell/chat/chat_rules.h"
#include "shell/notice/notice_text.h"
#include "temp_folder_env.h"

using namespace shell;
using platform::gbk;

namespace {

// Settings kept in memory, so a test can read the exact keys and strings written or plant bad
// ones.
struct MapStore {
    std::map<std::string, std::string> values;
    SettingStore store() {
        // Both functions hold a pointer to this object, so it must stay in place and outlive the
        // SettingStore. An absent key gives nullopt, not an empty string, which lets the callers
        // fall back to defaults.
        return {[this](const std::string& k) -> std::optional<std::string> {
                    auto it = values.find(k);
                    if (it == values.end()) return std::nullopt;
                    return it->second;
                },
                [this](const std::string& k, const std::string& v) { values[k] = v; }};
    }
};

class TempDir : public testsupport::TempFolderEnv {
  protected:
    // The temporary stream closes at the end of the statement, so the one-byte file is complete
    // before the test looks at it.
    void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }
};

}  // namespace

TEST(ChatRules, StoredInputFormatAndSendKey) {
    MapStore m;
    auto s = m.store();
    // Nothing is stored yet, so these are the defaults.
    InputFormat f = stored_input_format(s, "110000", "u1");
    EXPECT_EQ(f.size, 15);
    EXPECT_EQ(f.twips(), 225);
    EXPECT_EQ(f.colour, 0);
    EXPECT_EQ(stored_send_key(s, "110000", "u1"), SendKey::ctrl_enter);

    f.size = 35;
    f.colour = 0xFF00FF;
    store_input_format(s, "110000", "u1", f);
    EXPECT_EQ(m.values.at("MeetingSetting_110000_u1@size"), "35");
    // The colour is stored in decimal: 0xFF00FF is 16711935.
    EXPECT_EQ(m.values.at("MeetingSetting_110000_u1@color"), "16711935");
    EXPECT_EQ(stored_input_format(s, "110000", "u1").size, 35);
    EXPECT_EQ(stored_input_format(s, "110000", "u1").colour, 0xFF00FF);
    // Another user's keys are their own.
    EXPECT_EQ(stored_input_format(s, "110000", "u2").size, 15);

    // Values no entry matches leave the defaults.
    m.values["MeetingSetting_1_u@size"] = "36";
    m.values["MeetingSetting_1_u@color"] = "12345";
    EXPECT_EQ(stored_input_format(s, "1", "u").size, 15);
    EXPECT_EQ(stored_input_format(s, "1", "u").colour, 0);

    store_send_key(s, "1", "u", SendKey::enter);
    EXPECT_EQ(m.values.at("MeetingSetting_1_u@sendtype"), "1");
    EXPECT_EQ(stored_send_key(s, "1", "u"), SendKey::enter);
    m.values["MeetingSetting_1_u@sendtype"] = "7";
    EXPECT_EQ(stored_send_key(s, "1", "u"), SendKey::ctrl_enter);

    // The flag reverses the chosen key: under ctrl_enter true sends and false breaks the line,
    // under enter the other way round.
    EXPECT_EQ(enter_action(SendKey::ctrl_enter, false), EnterAction::line_break);
    EXPECT_EQ(enter_action(SendKey::ctrl_enter, true), EnterAction::send);
    EXPECT_EQ(enter_action(SendKey::enter, false), EnterAction::send);
    EXPECT_EQ(enter_action(SendKey::enter, true), EnterAction::line_break);
}

TEST(ChatRules, ListsSizesAndPictures) {
    EXPECT_STREQ(chat_colours[13].name, "Fushcia");
    EXPECT_EQ(chat_colours[13].value, 0xFF00FF);
    // The entry above reads the same in either byte order, so this one is what pins the order
    // down.
    EXPECT_EQ(chat_colours[1].value, 0x000080);  // Maroon: COLORREF, red in the low byte
    for (int s = smallest_size; s <= largest_size; ++s)
        EXPECT_EQ(size_of_twips(twips_of_size(s)), s);
    // Twips that belong to no size still give one.
    EXPECT_EQ(size_of_twips(226), 15);
    EXPECT_EQ(size_of_twips(255), 15);
    // Out-of-range sizes are clamped to 11 and 35, unlike stored ones, which go back to 15.
    EXPECT_EQ(shown_size(-5), 11);
    EXPECT_EQ(shown_size(1000), 35);

    // Each side is limited to 92 on its own, so proportions are not kept: 200 × 50 becomes 92 ×
    // 50.
    EXPECT_EQ(shown_picture_size(200, 50), (PictureSize{92, 50}));
    EXPECT_EQ(shown_picture_size(60, 40), (PictureSize{60, 40}));
    EXPECT_EQ(shown_picture_size(50, 300), (PictureSize{50, 92}));

    EXPECT_EQ(chat_time_text(0), "");
    // Just the length is checked, which keeps the test independent of the local time zone.
    EXPECT_EQ(chat_time_text(86400 * 365).size(), 19u);
}

TEST(ChatRules, TaskLinesCutOnCharacterBoundaries) {
    const std::string name40(40, 'n');
    const std::string status25(25, 's');
    // The name field is 33 bytes, here 30 plus dots, and the status field 20, here 17 plus dots.
    // With the 5-byte label, one space and 4 bytes of line breaks the line is 63 bytes.
    std::string line = task_line(TaskDirection::upload, name40, status25);
    EXPECT_EQ(line,
              gbk("上传:") + std::string(30, 'n') + "... " + std::string(17, 's') + "...\r\n\r\n");
    // 63 bytes before the breaks, whatever is cut.
    EXPECT_EQ(line.size(), 5 + 33 + 1 + 20 + 4);

    line = task_line(TaskDirection::download, "a.txt", untouched_status());
    EXPECT_EQ(line, gbk("下载:") + "a.txt" + std::string(28, ' ') + " " + gbk("未处理") +
                        std::string(14, ' ') + "\r\n\r\n");

    // A double-byte character across byte 30 is left out whole, the field padded back.
    const std::string wide = std::string(29, 'a') + gbk("汉字汉字");
    line = task_line(TaskDirection::upload, wide, "");
    EXPECT_EQ(line.substr(5, 34), std::string(29, 'a') + "... " + " ");
    EXPECT_EQ(line.size(), 63u);
    // Exactly 33 bytes are kept as they are.
    EXPECT_EQ(task_line(TaskDirection::upload, std::string(33, 'x'), "").substr(5, 33),
              std::string(33, 'x'));
}

TEST(ChatRules, ALastStatusIsShownWholeAndNoticesShowSizesUpTo4GiB) {
    // In GBK this is 32 bytes, over the 20 of the status field; the last argument decides whether
    // it is cut.
    const std::string why = gbk("失败：存放文件的服务器拒绝了下载");
    EXPECT_NE(task_line(TaskDirection::download, "a", why, true).find(why), std::string::npos);
    EXPECT_EQ(task_line(TaskDirection::download, "a", why).find(why), std::string::npos);
    // The notice's size comes in 32 bits, read signed.
    struct Case {
        int64_t size;
        const char* shown;
    } cases[] = {{static_cast<int32_t>(3221225472u), "3.00 GB"},
                 {static_cast<int32_t>(2147483648u), "2.00 GB"},
                 {static_cast<int32_t>(4294967295u), "4.00 GB"},
                 {1048576, "1.00 MB"}};
    for (const auto& c : cases)
        EXPECT_NE(new_file_notice_text({"s", "f", c.size, 0, ""}).find(c.shown), std::string::npos)
            << c.size;
}

TEST_F(TempDir, SendablePaths) {
    touch("small");
    std::filesystem::create_directory(dir + "/folder");
    int fd = ::open((dir + "/huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the size check can be tested without using 5 GB of
    // disk.
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);  // sparse 5 GB
    ::close(fd);
    fd = ::open((dir + "/limit").c_str(), O_CREAT | O_WRONLY, 0600);
    // This is 2^32 - 1, the largest unsigned 32-bit value, and it is already refused.
    ASSERT_EQ(::ftruncate(fd, 4294967295LL), 0);
    ::close(fd);
    EXPECT_TRUE(sendable_path(dir + "/small"));
    EXPECT_TRUE(sendable_path(dir + "/folder"));
    // A path that does not exist passes, so a true result does not mean the file can be opened.
    EXPECT_TRUE(sendable_path(dir + "/missing"));
    EXPECT_FALSE(sendable_path(dir + "/huge"));
    EXPECT_FALSE(sendable_path(dir + "/limit"));
}

TEST_F(TempDir, FetchedNamesAreNumberedWhenTaken) {
    // The number goes before the last dot. A name whose only dot comes first has no extension, and
    // with the last argument true dots are ignored, so the number goes at the end.
    EXPECT_EQ(numbered_name("a.tar.gz", 1, false), "a.tar(1).gz");
    EXPECT_EQ(numbered_name(".bashrc", 1, false), ".bashrc(1)");
    EXPECT_EQ(numbered_name("v1.2", 3, true), "v1.2(3)");
    EXPECT_EQ(numbered_name("noext", 2, false), "noext(2)");

    EXPECT_EQ(free_name(dir, "r.doc", false), "r.doc");
    touch("r.doc");
    EXPECT_EQ(free_name(dir, "r.doc", false), "r(1).doc");
    touch("r(1).doc");
    // Numbers are tried upwards from 1 against what is in the folder, and the result is the bare
    // name without the folder.
    EXPECT_EQ(free_name(dir, "r.doc", false), "r(2).doc");
}
