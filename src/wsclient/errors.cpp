/*
 * Turns numeric codes into GBK text and exceptions into a modal message. Two lookup tables, one
 * indexed by position and one keyed by number, are converted on first use and then handed out by
 * reference. shown_form chooses caption and message from an exception through the first table, and
 * show passes the result to the installed prompts.
 */
#include "wsclient/errors.h"

#include <array>
#include <map>

#include "platform/prompts.h"
#include "platform/text.h"

namespace wsclient {
namespace {

// A string with static lifetime, so that the lookups can return a reference even for a code they
// do not know.
const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

}  // namespace

const std::string& error_text(int32_t code) {
    // Position decides the code: the text at index i belongs to code i + 1. Inserting a line in
    // the middle would shift the meaning of those after it. The size 31 appears here, in the
    // result array and in the range check, and these must change together.
    static const std::array<std::string, 31> texts = [] {
        const char* utf8[] = {
            "未知错误",
            "与服务器的连接中断",
            "打开文件失败",
            "读取文件失败",
            "写文件失败",
            "请求上传文件失败",
            "上传文件数据失败",
            "请求完成上传文件失败",
            "请求下载文件失败",
            "文件MD5校验失败",
            "删除文件失败",
            "用户名或密码错误",
            "当前未连接到服务器",
            "目标文件已经存在",
            "未知的功能模块",
            "无效的功能模块",
            "资源不足",
            "执行SQL语句出错",
            "命令执行过程中发生错误",
            "非法的下标",
            "不支持的操作",
            "传输文件反馈信息错误",
            "指针为空",
            "该用户已登录",
            "获取文件信息失败，该文件已失效",
            "获取文件信息发生错误",
            "已取消操作！",
            "好友所在服务器关闭",
            "非管理员用户",
            "文件已失效",
            "用户配置信息错误！",
        };
        std::array<std::string, 31> out;
        for (size_t i = 0; i < out.size(); ++i) out[i] = platform::gbk(utf8[i]);
        return out;
    }();
    // Tested before the subtraction, so no code can index outside the array. Code 12 reads
    // texts[11], while -1, which BodyReader throws, gets the empty text.
    if (code < 1 || code > 31) return empty_text();
    return texts[static_cast<size_t>(code - 1)];
}

const std::string& transfer_status_text(int32_t code) {
    // A function-local static is built once even when two threads ask first at once.
    static const std::map<int32_t, std::string> texts = [] {
        // The numbering has gaps at 9 and 11, so each text carries its code and the table becomes
        // a map instead of an array.
        const std::pair<int32_t, const char*> utf8[] = {
            {0, "没有错误"},
            {1, "索引重复"},
            {2, "添加出错"},
            {3, "索引错误"},
            {4, "打开文件失败"},
            {5, "读文件出错"},
            {6, "写入文件出错"},
            {7, "连接断开"},
            {8, "请求上传出差错"},
            {10, "上传数据出错"},
            {12, "请求下载出错"},
            {13, "完成下载出错"},
            {14, "文件名存在"},
            {15, "文件改名错误"},
            {16, "文件MD5不一致"},
            {17, "文件消息发送失败"},
            {18, "服务器没有足够空间"},
            {19, "服务器空间足够"},
            {20, "申请上传成功"},
            {21, "服务器没有有效目录"},
            {22, "创建目录失败"},
            {23, "创建目录成功"},
            {24, "创建文件失败"},
            {25, "创建文件成功"},
            {26, "文件类型错误"},
            {27, "文件夹上传成功"},
            {28, "单个文件内容上传失败"},
            {29, "单个文件内容上传成功"},
            {30, "创建目录成功"},
            {31, "发送文件成功"},
            {32, "服务器发生异常"},
            {33, "请求下载文件成功"},
            {34, "请求目录失败"},
            {35, "请求目录信息成功"},
            {36, "路径错误"},
            {37, "获取磁盘空间出错"},
            {38, "磁盘空间不足"},
            {39, "目录已存在"},
            {40, "请求创建目录和文件成功"},
            {41, "请求下载文件内容成功"},
            {42, "单个文件传输成功"},
            {43, "未知类型"},
            {44, "下载命令出错"},
            {45, "无效目录"},
            {46, "搜索目录出错"},
            {47, "请求下载文件内容失败"},
            {48, "发送文件的长度出错"},
            {49, "不是目录"},
            {50, "不能打开目录"},
            {51, "进入目录出错"},
        };
        std::map<int32_t, std::string> out;
        for (const auto& [code, text] : utf8) out.emplace(code, platform::gbk(text));
        return out;
    }();
    // A lookup by find adds nothing for an unknown code, so the shared map stays unchanged after
    // it is built.
    auto it = texts.find(code);
    return it == texts.end() ? empty_text() : it->second;
}

// An exception with code -1 and text "IMsgBase err" gets an empty caption, because -1 has no table
// entry. One with code 2 and no text puts the table's text in the message instead.
Shown shown_form(const QZException& e) {
    if (!e.text.empty()) return {error_text(e.code), e.text};
    return {platform::gbk("提示"), error_text(e.code)};
}

void show(const QZException& e) {
    Shown s = shown_form(e);
    platform::prompts().message_box(
        {s.text, s.caption, platform::Icon::error, platform::Buttons::ok, platform::Answer::ok});
}

}  // namespace wsclient
