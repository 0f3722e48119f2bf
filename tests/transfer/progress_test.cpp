// The standard progress window as the core drives it, and the status line texts.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/text.h"
#include "transfer/progress.h"
#include "transfer_env.h"

using namespace transfer;
using platform::gbk;
using platform::ProgressWindow;

namespace {

class ProgressTest : public testsupport::ClientEnv {};

TEST_F(ProgressTest, StatusLineDotsFollowThePercentModuloThree) {
    struct Case {
        uint64_t done, total;
        const char* dots;
    } cases[] = {{0, 100, "."}, {1, 100, ".."}, {2, 100, "..."}, {3, 100, "."},
                 {0, 0, "."},   {5, 5, ".."},   {1, 3, "."},     {1, 2, "..."}};
    for (auto& c : cases) {
        std::string expected = gbk("正在上传数据") + c.dots;
        EXPECT_EQ(progress_text(texts::upload_verb(), c.done, c.total), expected)
            << c.done << "/" << c.total;
    }
    EXPECT_EQ(progress_text(texts::download_verb(), 1, 100), gbk("正在下载数据.."));
    EXPECT_EQ(percent_of(UINT32_MAX, UINT32_MAX), 100);
}

TEST_F(ProgressTest, ServiceDrivesTheWindowAndReportsItsMark) {
    std::string done = gbk("完成");
    ProgressRecord open{0, 104, "x"}, step{1, 3, done.c_str()}, close{2, 0, nullptr},
        odd{7, 0, nullptr};
    EXPECT_EQ(progress(nullptr), 0);
    EXPECT_EQ(progress(&step), 0);  // no window yet
    EXPECT_EQ(progress(&open), 1);
    EXPECT_EQ(progress(&step), 1);
    prompts.cancel_progress(ProgressWindow::standard);
    EXPECT_EQ(progress(&step), 0);
    // The callback form ignores the mark: cancelling the window stops no transfer.
    EXPECT_EQ(standard_progress(1, 1, "y", 0), 1);
    EXPECT_EQ(progress(&odd), 0);
    EXPECT_EQ(progress(&close), 1);
    EXPECT_FALSE(prompts.progress_open(ProgressWindow::standard));

    auto calls = prompts.progress_calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1].kind, 0);
    EXPECT_EQ(calls[1].amount, 104);
    // Kind 1 lines are padded with spaces to 15 bytes; longer ones stay as they are.
    EXPECT_EQ(calls[2].text, done + std::string(15 - done.size(), ' '));
    std::string longer = gbk("正在上传数据...");
    ProgressRecord long_step{1, 1, longer.c_str()};
    progress(&open);
    progress(&long_step);
    EXPECT_EQ(prompts.progress_calls().back().text, longer);
    for (auto& c : prompts.progress_calls()) EXPECT_EQ(c.which, ProgressWindow::standard);
}

TEST_F(ProgressTest, ZeroAnswerStopsWithCodeTwentySevenAndEndIsCalledOnce) {
    tt::Recorder r;
    r.stop_at = 1;
    Progress p(tt::Recorder::callback, r.user());
    p.begin(10, "a");
    EXPECT_EQ(tt::code_of([&] { p.advance(1, "b"); }), wsclient::err_cancelled);
    p.end("");
    p.end(nullptr);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[2].kind, 2);
    EXPECT_TRUE(r.calls[2].has_text);
}

}  // namespace

#include "sdk/qzmodule.h"
#include "transfer/services.h"
#include "wsclient/services.h"

namespace {

TEST_F(ProgressTest, SlotsReachTheTransfers) {
    transfer::install_services();
    for (int n : {3, 4, 5, 26, 55, 56, 57, 58, 59, 60, 61, 71, 72, 80, 81, 82, 93})
        EXPECT_NE(wsclient::get_service(n), wsclient::service_placeholder(n)) << n;
    auto window = reinterpret_cast<qz_progress_window_fn>(wsclient::get_service(26));
    qz_progress_record open{0, 5, "a"};
    EXPECT_EQ(window(&open), 1);
    EXPECT_EQ(window(nullptr), 0);
    tt::write_file(dir + "/m", "abc");
    char out[32];
    reinterpret_cast<qz_file_md5_fn>(wsclient::get_service(61))((dir + "/m").c_str(), out);
    EXPECT_EQ(std::string(out, 32), tt::md5_hex("abc"));
    // A step on a connection that is not open is shown, not thrown into the module.
    int32_t id;
    EXPECT_EQ(reinterpret_cast<qz_finish_upload_fn>(wsclient::get_service(57))(nullptr, 1, &id), 7);
    EXPECT_EQ(prompts.boxes().size(), 1u);
    // A digest that cannot be made leaves the caller's buffer as it was.
    std::memset(out, 'k', sizeof out);
    reinterpret_cast<qz_file_md5_fn>(wsclient::get_service(61))((dir + "/none").c_str(), out);
    EXPECT_EQ(std::string(out, 32), std::string(32, 'k'));
    EXPECT_EQ(prompts.boxes().size(), 2u);
    // Downloads need a folder for their temporary file, also when the target is named.
    auto download = reinterpret_cast<qz_download_file_fn>(wsclient::get_service(4));
    auto download_on = reinterpret_cast<qz_download_file_on_fn>(wsclient::get_service(72));
    const std::string target = dir + "/t";
    EXPECT_EQ(download(1, nullptr, target.c_str(), nullptr, 0), -1);
    EXPECT_EQ(download_on(nullptr, 1, "", target.c_str(), nullptr, 0), -1);
    EXPECT_EQ(prompts.boxes().size(), 4u);
    EXPECT_EQ(prompts.boxes().back().text, wsclient::error_text(wsclient::err_null_pointer));
}

}  // namespace
