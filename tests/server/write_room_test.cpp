// What users' SQL may add to a work server's store: each user up to a quota, and nobody into
// the free room the server keeps for its own writes. Past either, what adds is refused with
// words through the request's own error reply; deletes, other users and chats go on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "in_process_work.h"
#include "peers.h"
#include "platform/text.h"
#include "raw_client.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace {

using qzserver::Reply;
using qztest::Peer;
using servertest::RawClient;

constexpr int64_t row_bytes = 16 << 10;  // the value of one row the tests add

// A logged-in user and the replies of the remote SQL requests, as the protocol carries them.
struct User {
    std::unique_ptr<RawClient> c;
    qztest::DemoAccount account;
    int32_t id = 0;

    User(std::unique_ptr<RawClient> client, const qztest::DemoAccount& a)
        : c(std::move(client)), account(a) {
        auto r = c->login(a);
        EXPECT_EQ(r.status, 2) << a.user_code;
        id = r.user_id;
    }

    // A row of this user's settings with a value of row_bytes.
    std::string insert_row(const std::string& key) const {
        return "insert into sys_ini values ('" + account.division + "', '" + std::to_string(id) +
               "', '" + key + "', hex(randomblob(" + std::to_string(row_bytes / 2) + ")))";
    }
    // n such rows in one statement.
    std::string insert_rows(const std::string& prefix, int n) const {
        return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
               std::to_string(n) + ") insert into sys_ini select '" + account.division + "', '" +
               std::to_string(id) + "', '" + prefix + "' || i, hex(randomblob(" +
               std::to_string(row_bytes / 2) + ")) from n";
    }
    std::string own_rows() const { return "sys_ini where user_id = '" + std::to_string(id) + "'"; }

    // 0x10002: "" when done, else the text of 0x1FFFF.
    std::string execute(const std::string& sql) {
        c->send(Reply().int32(0x10002).string("000000").string("000:0000").string(sql).int16(0));
        auto& in = c->in();
        in.next_frame();
        int32_t code = in.int32();
        if (code == 0x10006) return {};
        EXPECT_EQ(code, 0x1FFFF);
        return in.string(1 << 20);
    }
    // 0x10001: the cells, or the text of 0x1FFFF after "!".
    std::vector<std::string> query(const std::string& sql) {
        c->send(Reply().int32(0x10001).string("000000").string("000:0000").string(sql).int16(0));
        auto& in = c->in();
        std::vector<std::string> cells;
        for (bool first = true;; first = false) {
            in.next_frame();
            int32_t code = in.int32();
            if (code == 0x1FFFF) return {"!" + in.string(1 << 20)};
            if (first) {
                int16_t n = in.int16();
                for (int i = 0; i < n; ++i) in.byte(), in.string(1 << 20);
            }
            while (in.left() > 0) cells.push_back(in.string(1 << 20));
            if (code == 0x10005) return cells;
            EXPECT_EQ(code, 0x10004);
        }
    }
    int64_t count(const std::string& rows) {
        auto cells = query("select count(*) from " + rows);
        return cells.size() == 1 ? std::stoll(cells[0]) : -1;
    }
    // 0x1000D with one statement binding a text of row_bytes: "" unless the status is -1.
    std::string batch(const std::string& key) {
        Reply rest;
        rest.string("000000").string("000:0000").int32(1);
        rest.string("insert into sys_ini values (:1, :2, :3, :4)").int32(1).int16(4);
        for (const std::string& v : {account.division, std::to_string(id), key,
                                     std::string(static_cast<size_t>(row_bytes), 'b')})
            rest.byte(2).string(v);
        c->send(Reply().int32(0x1000D));
        c->send(rest);
        auto& in = c->in();
        in.next_frame();
        if (in.int32() != -1) return {};
        return in.string(1 << 20);
    }
    // 0x10007 with one text: "" when done, else the text after the code.
    std::string list(const std::string& sql) {
        c->send(Reply().int32(0x10007).string("000:0000").int32(1).string(sql));
        auto& in = c->in();
        in.next_frame();
        if (in.int32() == 0x10006) return {};
        return in.string(1 << 20);
    }
};

bool says(const std::string& gbk_text, const char* utf8_word) {
    return platform::utf8(gbk_text).find(utf8_word) != std::string::npos;
}

// A chat from one user to another on the server, then the other's poll: true when it came.
bool chat_arrives(User& from, User& to, const std::string& content) {
    wsclient::ChatMessage m;
    m.to_server_id = 1;
    m.to_division = to.account.division;
    m.to_user_id = to.id;
    m.content = content;
    wsclient::FrameStream out(from.c->fd(), 4096);
    if (wsclient::send_chat_message(out, m) != 1) return false;
    wsclient::FrameStream in(to.c->fd(), 4096);
    auto reply = wsclient::poll(in, to.account.division, to.id);
    auto* got = std::get_if<wsclient::ChatMessage>(&reply.notice);
    return got && got->content == content;
}

const char* const sqlite_only = "the bounds are on the SQLite files of the data folder";

// The server as it runs, with a quota of 1 MB a user.
TEST(WriteRoom, AUsersSqlStopsAtItsQuotaAndDeletesAndOtherUsersGoOn) {
    if (qztest::on_postgresql()) GTEST_SKIP() << sqlite_only;
    qztest::PeerOptions o;
    o.run_args = {"--sql-quota-mb", "1"};
    auto p = Peer::start(o);
    auto connect = [&](const char* user) {
        auto c = std::make_unique<RawClient>(*p);
        EXPECT_TRUE(c->handshake());
        return User(std::move(c), p->account(user));
    };
    User hostile = connect("wangwu");
    constexpr int64_t quota = 1 << 20;

    // A block that fails is undone, and what it added is not charged.
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(hostile.execute("begin " + hostile.insert_rows("撤销#", 32) +
                                  "; update no_such_table set a = 1; end;"),
                  "");

    // Row after row until the quota refuses one.
    std::string refused;
    int rows = 0;
    for (; rows < 4 * quota / row_bytes && refused.empty(); ++rows)
        refused = hostile.execute(hostile.insert_row("填满#" + std::to_string(rows)));
    EXPECT_TRUE(says(refused, "配额")) << platform::utf8(refused);
    int64_t stored = hostile.count(hostile.own_rows()) * row_bytes;
    std::cout << "stored " << stored << " bytes of a quota of " << quota << "\n";
    EXPECT_LE(stored, quota);
    EXPECT_GE(stored, quota * 3 / 4);

    // Every kind of request that adds meets it, each through its own error reply.
    EXPECT_TRUE(says(hostile.batch("批量#1"), "配额"));
    EXPECT_TRUE(says(hostile.list(hostile.insert_row("列表#1")), "配额"));
    auto returning = hostile.query(hostile.insert_row("查询#1") + " returning key");
    ASSERT_EQ(returning.size(), 1u);
    EXPECT_TRUE(says(returning[0], "配额")) << platform::utf8(returning[0]);
    EXPECT_EQ(hostile.count(hostile.own_rows()) * row_bytes, stored);

    // Another user has a quota of their own; one statement past it is stopped whole.
    User other = connect("lisi");
    EXPECT_EQ(other.execute(other.insert_row("设置#1")), "");
    EXPECT_TRUE(says(other.execute(other.insert_rows("大#", 200)), "配额"));
    EXPECT_EQ(other.count(other.own_rows()), 1);

    // The hostile user's delete works, and gives the room back; chats go on.
    EXPECT_EQ(hostile.execute("delete from " + hostile.own_rows()), "");
    EXPECT_EQ(hostile.count(hostile.own_rows()), 0);
    EXPECT_EQ(hostile.execute(hostile.insert_row("又一行#1")), "");
    User third = connect("zhangsan");
    EXPECT_TRUE(chat_arrives(third, other, "配额之后的消息"));

    // What a user has used outlasts the server.
    refused.clear();
    for (int i = 0; i < 4 * quota / row_bytes && refused.empty(); ++i)
        refused = hostile.execute(hostile.insert_row("再满#" + std::to_string(i)));
    EXPECT_TRUE(says(refused, "配额"));
    p->stop();
    qzserver::WorkOptions again;
    again.write_room.quota = quota;
    servertest::InProcessWork w(*p, again);
    User back(w.connect(), p->account("wangwu"));
    EXPECT_TRUE(says(back.execute(back.insert_row("重启后#1")), "配额"));
    EXPECT_EQ(back.execute("delete from " + back.own_rows()), "");
    EXPECT_EQ(back.execute(back.insert_row("重启后#2")), "");
}

int64_t folder_bytes(const std::filesystem::path& folder) {
    int64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
    return total;
}

// A disk of its own for the data folder: 1 MB more than the files and the reserve take now.
// Past what it leaves, what adds is refused; what does not add, and the server's own writes,
// go on.
TEST(WriteRoom, ADiskNearlyFullKeepsItsReserveForDeletesAndChats) {
    if (qztest::on_postgresql()) GTEST_SKIP() << sqlite_only;
    auto p = Peer::start();
    p->stop();
    qzserver::WorkOptions o;
    o.write_room.quota = int64_t{1} << 40;
    const int64_t reserve = o.write_room.reserve;
    const int64_t disk = folder_bytes(p->data()) + reserve + (1 << 20);
    std::atomic<bool> full{false};  // as if something else took the rest of the disk
    o.free_room = [&, data = p->data()] {
        return std::optional<int64_t>(full ? reserve - 1 : disk - folder_bytes(data));
    };
    servertest::InProcessWork w(*p, o);
    User user(w.connect(), p->account("wangwu"));
    User admin(w.connect(), p->account("admin"));
    User other(w.connect(), p->account("lisi"));

    std::string refused;
    int rows = 0;
    for (; rows < 4 * (1 << 20) / row_bytes && refused.empty(); ++rows)
        refused = user.execute(user.insert_row("行#" + std::to_string(rows)));
    EXPECT_TRUE(says(refused, "磁盘")) << platform::utf8(refused);
    int64_t left = disk - folder_bytes(p->data());
    std::cout << "stored " << user.count(user.own_rows()) * row_bytes << " bytes; "
              << left - reserve << " bytes above the reserve left\n";
    EXPECT_GE(left, reserve);
    EXPECT_GE(user.count(user.own_rows()), 8);

    full = true;
    EXPECT_TRUE(
        says(admin.execute("insert into sys_config values ('满', hex(randomblob(8192)))"), "磁盘"));
    EXPECT_TRUE(says(user.batch("批量#1"), "磁盘"));
    // What does not add goes on: a shorter value, a delete, the server's own chat.
    const std::string mine = "where user_id = '" + std::to_string(user.id) + "'";
    EXPECT_EQ(user.execute("update sys_ini set value = 'x' " + mine + " and key = '行#0'"), "");
    EXPECT_EQ(user.execute("delete from sys_ini " + mine + " and key <> '行#0'"), "");
    EXPECT_EQ(user.count(user.own_rows()), 1);
    EXPECT_TRUE(chat_arrives(admin, other, "磁盘满时的消息"));

    full = false;
    EXPECT_EQ(user.execute(user.insert_row("又一行#1")), "");
}

}  // namespace
