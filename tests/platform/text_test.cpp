#include <gtest/gtest.h>

#include "platform/text.h"

using platform::gbk;
using platform::utf8;
using platform::utf8_lossy;

TEST(Text, RoundTripsChineseThroughGbk) {
    std::string g = gbk("用户名或密码错误");
    EXPECT_EQ(g.size(), 16u);               // two bytes a character
    EXPECT_EQ(g.substr(0, 2), "\xD3\xC3");  // 用
    EXPECT_EQ(utf8(g), "用户名或密码错误");
    EXPECT_EQ(gbk("plain ascii"), "plain ascii");
    EXPECT_EQ(gbk(""), "");
}

TEST(Text, StrictConversionsRefuseWhatDoesNotConvert) {
    EXPECT_THROW(gbk("\xF0\x9F\x98\x80"), platform::TextError);  // emoji: not in GBK
    EXPECT_THROW(gbk("\xC3"), platform::TextError);              // cut UTF-8
    EXPECT_THROW(utf8("\xD3"), platform::TextError);             // half a GBK character
    EXPECT_THROW(utf8("\xFF\xFF"), platform::TextError);
    try {
        utf8("ab\xFF");
        FAIL();
    } catch (const platform::TextError& e) {
        // Offsets count from zero: a and b are bytes 0 and 1, so the bad one is byte 2.
        EXPECT_NE(std::string(e.what()).find("byte 2"), std::string::npos) << e.what();
    }
}

TEST(Text, LossyMarksBadBytesAndKeepsTheRest) {
    EXPECT_EQ(utf8_lossy(gbk("错误") + "\xFF" + "x"), "错误\xEF\xBF\xBDx");
    // EF BF BD is U+FFFD in UTF-8; a lone lead byte gives one.
    EXPECT_EQ(utf8_lossy("\xD3"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(gbk("提示")), "提示");
}

TEST(Text, AGbkPrefixNeverSplitsACharacter) {
    const std::string mixed = "a" + gbk("用户") + "b";  // bytes: a, 2, 2, b
    struct Case {
        size_t max;
        std::string want;
    } cases[] = {{0, ""},
                 {1, "a"},
                 {2, "a"},
                 {3, "a" + gbk("用")},
                 {4, "a" + gbk("用")},
                 {5, "a" + gbk("用户")},
                 {6, mixed},
                 {99, mixed}};
    for (const auto& c : cases) EXPECT_EQ(platform::gbk_prefix(mixed, c.max), c.want) << c.max;
    EXPECT_EQ(platform::gbk_prefix("x\xD3", 9), "x") << "a lone lead byte at the end goes";
}
