// The text editor: its record contract, and the module as the host downloads and runs it.
#include <QLabel>

#include "module_env.h"
#include "text_editor.h"

using namespace modtest;
using platform::gbk;

namespace {

// Converts the text to GBK and copies at most one byte less than the field holds. The zero-filled
// record then supplies the terminator, even when a longer text is cut.
qz_text_editor_input input(const char* utf8, int32_t mode) {
    qz_text_editor_input in{};
    std::string bytes = gbk(utf8);
    std::memcpy(in.text, bytes.data(), std::min(bytes.size(), sizeof in.text - 1));
    in.mode = mode;
    return in;
}

bool all_zero(const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(TextEditor, OnlyAConfirmedTextIsWrittenAndTheFlagSetOnlyThen) {
    auto in = input("老同学", 0);
    qz_text_editor_output out{};

    // The steps are registered before run is called, because run gives its result only once the
    // window has been answered with ok or cancel.
    when_window([](QWidget* w) {
        EXPECT_EQ(child<QLineEdit>(w, "text")->text(), QString::fromUtf8("老同学"));
        uitest::save_screenshot(w, "module_text_editor_remark.png");
        type(w, "text", "大学同学");
        click(w, "cancel");
    });
    EXPECT_EQ(texteditor::run(reinterpret_cast<intptr_t>(&in), reinterpret_cast<intptr_t>(&out)),
              0);
    EXPECT_TRUE(all_zero(&out, sizeof out)) << "a cancel leaves the zero-filled output as it was";

    when_window([](QWidget* w) {
        type(w, "text", "大学同学");
        click(w, "ok");
    });
    EXPECT_EQ(texteditor::run(reinterpret_cast<intptr_t>(&in), reinterpret_cast<intptr_t>(&out)),
              1);
    EXPECT_EQ(out.confirmed, 1);
    EXPECT_EQ(std::string(out.text), gbk("大学同学"));

    // An unknown mode and a null input address both give -1. No window steps are registered for
    // them, and the output record must stay zero.
    qz_text_editor_output untouched{};
    auto odd = input("x", 7);
    EXPECT_EQ(
        texteditor::run(reinterpret_cast<intptr_t>(&odd), reinterpret_cast<intptr_t>(&untouched)),
        -1);
    EXPECT_EQ(texteditor::run(0, reinterpret_cast<intptr_t>(&untouched)), -1);
    EXPECT_TRUE(all_zero(&untouched, sizeof untouched));
}

TEST(TextEditor, RefusedTextsKeepTheWindowOpenAndSayWhy) {
    // The length limit counts GBK bytes, not characters: 25 Chinese characters take 2 bytes each
    // and make 50, which is refused, while 24 of them and one letter make 49, which passes. Blank
    // text is refused in mode 1, yet empty text is allowed in mode 0.
    struct Case {
        int32_t mode;
        const char* typed;
        const char* says;  // part of the reason, or empty when allowed
    } cases[] = {
        {1, "  ", "不能为空"},
        {0, "", ""},  // a remark may be cleared
        {0, "一二三四五六七八九十一二三四五六七八九十一二三四五", "过长"},  // 50 bytes
        {0, "一二三四五六七八九十一二三四五六七八九十一二三四a", ""},       // 49 bytes
        {0, "Ωμέγα ☃", "无法保存"},
    };
    for (const auto& c : cases) {
        QString why = texteditor::refusal(c.mode, QString::fromUtf8(c.typed));
        if (*c.says)
            EXPECT_TRUE(why.contains(QString::fromUtf8(c.says)))
                << c.typed << " " << why.toStdString();
        else
            EXPECT_TRUE(why.isEmpty()) << c.typed;
    }

    auto in = input("财务组", 1);
    qz_text_editor_output out{};
    QString said;
    when_window([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8("修改分组名称"));
        type(w, "text", "");
        // The answer must be arranged before ok is clicked, since the click does not return until
        // the box is closed. The box's text lands in said, which is compared after run has
        // returned.
        answer_box(w, &said);
        click(w, "ok");
        // The box was answered inside the click; the editor is still there.
        EXPECT_TRUE(w->isVisible());
        uitest::save_screenshot(w, "module_text_editor_group.png");
        click(w, "cancel");
    });
    EXPECT_EQ(texteditor::run(reinterpret_cast<intptr_t>(&in), reinterpret_cast<intptr_t>(&out)),
              0);
    EXPECT_EQ(said, QString::fromUtf8("分组名称不能为空！"));
    EXPECT_EQ(out.confirmed, 0);
}

class TextEditorHosted : public HostedModuleTest {};

TEST_F(TextEditorHosted, TheHostDownloadsTheSignedModuleAndItAnswersThroughTheRecords) {
    auto in = input("老同学", 0);
    qz_text_editor_output out{};
    when_window([](QWidget* w) {
        type(w, "text", "张老师");
        click(w, "ok");
    });
    // The record addresses travel through the host as plain integers, so both records must stay
    // alive until run returns. The result 1 has the same meaning as in the direct call to
    // texteditor::run.
    EXPECT_EQ(host().run(texteditor::code, reinterpret_cast<intptr_t>(&in),
                         reinterpret_cast<intptr_t>(&out)),
              1);
    EXPECT_TRUE(downloaded("qztexteditor.so"));
    EXPECT_EQ(out.confirmed, 1);
    EXPECT_EQ(std::string(out.text), gbk("张老师"));
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
