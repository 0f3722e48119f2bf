/*
 * Checks how error codes become text and message boxes. Two lookups turn codes into GBK strings,
 * and show() combines an exception's code and text into a caption and a message, which a recording
 * prompt object captures in place of a real box. The expected literals pass through gbk() before
 * they are compared.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/errors.h"

using platform::gbk;
using namespace wsclient;

TEST(ErrorCodes, TablesHaveTheirTextsAndGaps) {
    // Codes without a text, such as 32 and -1 here or 9, 11 and 52 below, give an empty string and
    // no failure.
    const std::pair<int, const char*> app[] = {
        {0, ""},
        {1, "未知错误"},
        {12, "用户名或密码错误"},
        {27, "已取消操作！"},
        {31, "用户配置信息错误！"},
        {32, ""},
        {-1, ""},
    };
    for (auto [code, text] : app) EXPECT_EQ(error_text(code), gbk(text)) << code;

    const std::pair<int, const char*> status[] = {
        {0, "没有错误"},      {7, "连接断开"},      {9, ""},  {11, ""}, {23, "创建目录成功"},
        {30, "创建目录成功"}, {51, "进入目录出错"}, {52, ""}, {-1, ""},
    };
    for (auto [code, text] : status) EXPECT_EQ(transfer_status_text(code), gbk(text)) << code;
}

TEST(ErrorCodes, StatusTableIsSafeToBuildFromTwoThreads) {
    std::string a, b;
    std::thread t1([&] { a = transfer_status_text(42); });
    std::thread t2([&] { b = transfer_status_text(42); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, gbk("单个文件传输成功"));
    EXPECT_EQ(a, b);
}

TEST(ErrorCodes, DisplayRuleChoosesCaptionAndText) {
    struct Case {
        QZException e;
        const char* caption;
        const char* text;
    } cases[] = {
        {{12}, "提示", "用户名或密码错误"},
        {{27}, "提示", "已取消操作！"},
        {{0, gbk("连接断开")}, "", "连接断开"},
        {{38, gbk("磁盘空间不足")}, "", "磁盘空间不足"},
        {{3, gbk("文件正在被使用!")}, "打开文件失败", "文件正在被使用!"},
        {{-1, "IMsgBase err"}, "", "IMsgBase err"},
    };
    platform::RecordingPrompts p;
    platform::install_prompts(&p);
    for (const auto& c : cases) show(c.e);
    // The recorder is uninstalled before the assertions, because a failed ASSERT returns at once
    // and would leave the global pointer aimed at a dead local.
    platform::install_prompts(nullptr);
    auto boxes = p.boxes();
    ASSERT_EQ(boxes.size(), std::size(cases));
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].caption, gbk(cases[i].caption)) << i;
        EXPECT_EQ(boxes[i].text, gbk(cases[i].text)) << i;
        EXPECT_EQ(boxes[i].icon, platform::Icon::error);
        EXPECT_EQ(boxes[i].buttons, platform::Buttons::ok);
    }
}
