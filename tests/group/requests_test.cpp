/*
 * Checks the client's side of group requests, from single cells of a result table up to the
 * numbered service slots. A ScriptedGroupServer stands in for the server: its handler receives the
 * decoded request and returns the Answer to write. Handlers capture the test's locals by
 * reference, so a test sets the reply before calling an operation and looks at the captured
 * request after it returns. prepare_client has to run before operations that are meant to get
 * through. A reply that cannot be used gives -1 and a silent server -2, while a readable result
 * code is passed on as it is.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "group/keys.h"
#include "group/operations.h"
#include "group/requests.h"
#include "group/services.h"
#include "scripted_group.h"
#include "sdk/qzmodule.h"
#include "wsclient/services.h"

using namespace grouptest;

namespace {

// The login reply is an untagged map body.
Answer login_answer(qzrt::CMapData m) {
    // The map is captured by value because the answer is written after this function has returned.
    return [m](qzrt::IStreamWriter& w) { m.serialize(w); };
}

}  // namespace

// The table has 2 rows of 5 columns but 9 cells, and a cell sits at row * 5 + column. So (1, 3) is
// cell 8, the last one, and (1, 4) would be cell 9, past the end. (0, 5) would land on the
// existing cell 5, which is why the column is checked by itself too.
TEST(GroupResult, CellAccessFollowsRowsColumnsAndCellCount) {
    group::GrpResult t(2, 5, {"0", "1", "2", "3", "4", "5", "6", "7", "8"});
    EXPECT_EQ(t.getVal(1, 3), "8");
    EXPECT_THROW(t.getVal(1, 4), std::out_of_range);
    EXPECT_THROW(t.getVal(2, 0), std::out_of_range);
    EXPECT_THROW(t.getVal(0, -1), std::out_of_range);
    EXPECT_THROW(t.getVal(0, 5), std::out_of_range);
}

// Leading spaces and a minus sign are accepted and reading stops at the first character that is
// not a digit, so "12abc" gives 12. A number too large for an int gives the default, not a
// truncated value.
TEST(GroupResult, GetIntReadsTheLeadingNumberOrGivesTheDefault) {
    struct Case {
        const char* cell;
        int want;
    } cases[] = {{"", -1}, {"12abc", 12}, {"x", -1}, {"  42", 42}, {"-7", -7}, {"99999999999", -1}};
    for (const auto& c : cases) {
        group::GrpResult t(1, 1, {c.cell});
        EXPECT_EQ(t.getInt(0, 0, -1), c.want) << c.cell;
    }
}

// The map is emptied before it is filled, so "old" is gone afterwards. A repeated key is an error
// and does not overwrite the earlier value.
TEST(GroupResult, MkMapDataPairsTextsAndRefusesARepeatedKey) {
    qzrt::CMapData m{{"old", "x"}};
    group::mkMapData({"a", "1", "b", "2"}, m);
    EXPECT_EQ(m, (qzrt::CMapData{{"a", "1"}, {"b", "2"}}));
    EXPECT_THROW(group::mkMapData({"a", "1", "a", "2"}, m), std::runtime_error);
}

TEST(GroupKeys, BlobRoundTripAndCorruptBlobs) {
    // The key state is shared by the whole process, so the test clears it here and again at its
    // end. A key left by another test would break the check that failed loads store nothing.
    group::reset_state();
    qzrt::CRsa pair(1024);
    std::string blob = group::make_key_blob(pair.exponent_bytes(), pair.modulus_bytes(),
                                            group::built_in_key_text());
    EXPECT_EQ(blob.size(), 144u);

    // Under another text the blob does not open into a key.
    std::string other =
        group::make_key_blob(pair.exponent_bytes(), pair.modulus_bytes(), "another-txt");
    EXPECT_ANY_THROW(group::load_server_key(1, other.data(), other.size()));
    // Passes 100 of the blob's 144 bytes, so the data is genuine but cut short.
    EXPECT_ANY_THROW(group::load_server_key(1, blob.data(), 100));
    EXPECT_ANY_THROW(group::load_server_key(1, "", 0));
    EXPECT_FALSE(group::has_server_key());

    EXPECT_EQ(group::load_server_key(7, blob.data(), blob.size()), 0);
    EXPECT_TRUE(group::has_server_key());
    // The number given along with the key becomes the greeting; 7 shows that it is not a fixed
    // value.
    EXPECT_EQ(group::greeting(), 7);
    // The key seals what only the pair's owner opens.
    auto key = group::copy_server_key();
    // An RSA result is as long as the modulus: 1024 bits are 128 bytes.
    uint8_t sealed[128], opened[128];
    int n = key->encrypt("hello", 5, sealed, sizeof sealed);
    ASSERT_EQ(pair.decrypt(sealed, n, opened, sizeof opened), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 5), "hello");
    group::reset_state();
}

class GroupRequests : public ::testing::Test, public ClientFixture {};

TEST_F(GroupRequests, RequestsBeforeBothKeysFailWithoutTraffic) {
    ScriptedGroupServer server([](const Request&) { return map_answer(result_map("0")); });
    auto* config = wsclient::current_config();
    // A valid address is configured so that the -1 below comes from the absent keys and not from
    // having nowhere to connect.
    config->set("groupserver_ip", "127.0.0.1");
    config->set("groupserver_port", std::to_string(server.port()));
    EXPECT_EQ(group::dissolveGroup(3), -1);  // neither key
    auto& pair = server_pair();
    std::string blob = group::make_key_blob(pair.exponent_bytes(), pair.modulus_bytes(),
                                            group::built_in_key_text());
    group::load_server_key(1, blob.data(), blob.size());
    EXPECT_EQ(group::dissolveGroup(3), -1);  // no client key yet
    // Both calls gave up before opening a connection, so the keys are checked ahead of the pool.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(GroupRequests, LoginStoresTheSessionOnlyOnResultZero) {
    std::string next_result = "1";
    std::vector<qzrt::CMapData> seen;
    ScriptedGroupServer server([&](const Request& r) {
        seen.push_back(r.map);
        // The session text carries the result it came with, so "S-0" later proves that the session
        // was taken from the accepted reply and not from the refused one.
        return login_answer({{"result", next_result}, {"session", "S-" + next_result}});
    });
    prepare_client(server.port());
    group::set_session_text("before");
    EXPECT_FALSE(group::group_login("1", "110000", "dn", "1001", "zhangsan", "name"));
    // A refused login leaves the earlier session in place, although its reply contained a session
    // text.
    EXPECT_EQ(group::session_text(), "before");
    next_result = "0";
    EXPECT_TRUE(group::group_login("1", "110000", "dn", "1001", "zhangsan", "name"));
    EXPECT_EQ(group::session_text(), "S-0");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (qzrt::CMapData{{"user_sid", "1"},
                                       {"user_dcode", "110000"},
                                       {"user_dname", "dn"},
                                       {"user_id", "1001"},
                                       {"user_code", "zhangsan"},
                                       {"user_name", "name"}}));
    // Each login starts from fresh connections, and each begins with the greeting alone.
    EXPECT_TRUE(server.wait_for([&] { return server.closed() >= 1; }));
    EXPECT_EQ(server.connections(), 2);
    // The first packet on both connections is 4 bytes long, which is just the greeting number and
    // nothing of the login.
    EXPECT_EQ(server.first_packets(), (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(server.greetings(), (std::vector<int32_t>{1, 1}));
}

TEST_F(GroupRequests, CreateGroupFillsOutputsOnlyOnSuccess) {
    // The handler reads this variable anew for each request, so assigning to it changes the next
    // reply without a new server.
    qzrt::CMapData reply{{"result", "0"}, {"group_id", "17"}, {"ctime", "2024-05-01 10:00:00"}};
    std::string sent_name, sent_session;
    ScriptedGroupServer server([&](const Request& r) {
        // Looks the key up first because at() would throw inside the server's handler if the
        // request lacked it.
        sent_name = r.map.count("group_name") ? r.map.at("group_name") : "";
        sent_session = r.session;
        return map_answer(reply);
    });
    prepare_client(server.port());
    group::set_session_text("SESSION");
    int id = -1;
    std::string ctime;
    EXPECT_EQ(group::createGroup("g1", &id, &ctime), 0);
    EXPECT_EQ(id, 17);
    EXPECT_EQ(ctime, "2024-05-01 10:00:00");
    EXPECT_EQ(sent_name, "g1");
    EXPECT_EQ(sent_session, "SESSION");

    reply = {{"result", "abc"}, {"group_id", "18"}, {"ctime", "t"}};
    id = -1;
    // "abc" is not a number and counts as -1. The reply does carry group_id 18, yet id keeps its
    // value because outputs are written on success alone.
    EXPECT_EQ(group::createGroup("g2", &id, &ctime), -1);
    EXPECT_EQ(id, -1);
    reply = {{"result", "5"}};
    // A nonzero result from the server reaches the caller unchanged.
    EXPECT_EQ(group::createGroup("g3", &id, &ctime), 5);
    reply = {{"group_id", "1"}};  // no result at all
    EXPECT_EQ(group::createGroup("g4", &id, &ctime), -1);
}

TEST_F(GroupRequests, RepliesThatAreNotMapsOrTablesFail) {
    Answer next;
    ScriptedGroupServer server([&](const Request&) { return next; });
    prepare_client(server.port());
    next = tagged(nullptr);  // type code 0: no value
    EXPECT_EQ(group::quitGroup(1), -1);
    next = [](qzrt::IStreamWriter& w) { w.write_int(9); };  // unknown type code
    EXPECT_EQ(group::quitGroup(1), -1);
    next = [](qzrt::IStreamWriter& w) {
        w.write_int(1);
        w.write_string("not allowed");
    };
    group::RecordList* list = nullptr;
    EXPECT_EQ(group::loadGroupInfo(&list), -1);  // table status 1 with its text
    // The load leaves a list behind even when it fails, so the caller has to free it after -1 as
    // well.
    ASSERT_NE(list, nullptr);
    wsclient::free_record_list(&list);
    // One row of 5 columns needs 5 cells but 2 arrive, so reading the third column runs past the
    // cells and the load fails.
    next = table(5, 1, {"1", "name"});  // fewer cells than columns
    EXPECT_EQ(group::loadGroupInfo(&list), -1);
    wsclient::free_record_list(&list);
    // A list reply is a valid value reply.
    qzrt::CVectorData items{"result", "0"};
    // The list is read as key and value in turn, so "result", "0" means the same as a map with
    // that one entry.
    next = tagged(&items);
    EXPECT_EQ(group::quitGroup(1), 0);
}

TEST_F(GroupRequests, LoadsFillRecordsInRowOrder) {
    qzrt::CMapData last;
    Answer next;
    ScriptedGroupServer server([&](const Request& r) {
        last = r.map;
        return next;
    });
    prepare_client(server.port());

    next = table(5, 0, {});
    // Ownership of this list passes to the load, which frees it together with its record before
    // storing the new one.
    group::RecordList* list = new group::RecordList{new group::GroupInfo};  // freed first
    EXPECT_EQ(group::loadGroupInfo(&list), 0);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(last, (qzrt::CMapData{{"load_type", "loadGroupInfo"}}));

    // Ten cells in 5 columns make two records. The second starts at cell 5, so its group_id is "4"
    // and its flag is the last cell.
    next = table(5, 2, {"3", "a", "b", "t1", "1", "4", "c", "d", "t2", "2"});
    EXPECT_EQ(group::loadGroupInfo(&list), 0);
    ASSERT_EQ(list->size(), 2u);
    auto* g = group::record_at<group::GroupInfo>(*list, 1);
    EXPECT_EQ(g->group_id, 4);
    EXPECT_EQ(g->group_name, "c");
    EXPECT_EQ(g->group_bulletin, "d");
    EXPECT_EQ(g->ctime, "t2");
    EXPECT_EQ(g->flag, 2);
    wsclient::free_record_list(&list);
    EXPECT_EQ(list, nullptr);

    // The six user columns start at column 7, after the file's own columns, and ctime follows
    // them. A shift by one would put the wrong text into user_id, which is why fields on both
    // sides are checked.
    next = table(14, 1,
                 {"9", "2", "77", "a.txt", "12", "0", "md5", "1", "110000", "dn", "1001", "zs",
                  "Zhang", "ctime"});
    EXPECT_EQ(group::loadGroupFile(5, &list), 0);
    EXPECT_EQ(last.at("group_id"), "5");
    EXPECT_EQ(last.at("load_type"), "loadGroupFile");
    auto* f = group::record_at<group::GroupFile>(*list, 0);
    EXPECT_EQ(f->groupfile_id, 9);
    EXPECT_EQ(f->file_sid, 2);
    EXPECT_EQ(f->file_id, 77);
    EXPECT_EQ(f->file_md5, "md5");
    EXPECT_EQ(f->user.user_id, 1001);
    EXPECT_EQ(f->user.user_name, "Zhang");
    EXPECT_EQ(f->ctime, "ctime");
    wsclient::free_record_list(&list);

    // Here the user columns come first, at 0 to 5, followed by flag and kept.
    next = table(8, 1, {"1", "110000", "dn", "1001", "zs", "Zhang", "1", "kept"});
    EXPECT_EQ(group::loadGroupUser(5, &list), 0);
    auto* m = group::record_at<group::GroupMember>(*list, 0);
    EXPECT_EQ(m->flag, 1);
    EXPECT_EQ(m->kept, "kept");
    EXPECT_EQ(m->user.user_code, "zs");
    wsclient::free_record_list(&list);

    // The user columns start at column 1, behind the group id, and the message text follows at
    // column 7.
    next = table(10, 1, {"5", "1", "110000", "dn", "1001", "zs", "Zhang", "hi", "t", "1"});
    EXPECT_EQ(group::loadGroupMsgHis(5, &list), 0);
    auto* msg = group::record_at<group::GroupMessage>(*list, 0);
    EXPECT_EQ(msg->msg, "hi");
    EXPECT_EQ(msg->user.user_dname, "dn");
    wsclient::free_record_list(&list);

    // Every list load frees the list it finds in its output, as slot 111 would.
    struct Counted : wsclient::OwnedRecord {
        // The counter is held by reference because the record is gone by the time the test reads
        // it.
        explicit Counted(int& n) : freed(n) {}
        ~Counted() override { ++freed; }
        int& freed;
    };
    // The lambdas give the four loads one signature, supplying group id 5 where it is needed, so
    // one loop can check the same ownership rule for them.
    const std::pair<const char*, std::function<int(group::RecordList**)>> loads[] = {
        {"info", [](group::RecordList** l) { return group::loadGroupInfo(l); }},
        {"user", [](group::RecordList** l) { return group::loadGroupUser(5, l); }},
        {"history", [](group::RecordList** l) { return group::loadGroupMsgHis(5, l); }},
        {"file", [](group::RecordList** l) { return group::loadGroupFile(5, l); }},
    };
    for (const auto& [name, load] : loads) {
        SCOPED_TRACE(name);
        int freed = 0;
        list = new group::RecordList{new Counted(freed)};
        next = table(1, 0, {});
        EXPECT_EQ(load(&list), 0);
        // Exactly 1 rules out both a leaked list and a record deleted twice.
        EXPECT_EQ(freed, 1);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->empty());
        wsclient::free_record_list(&list);
    }
}

TEST_F(GroupRequests, LoadGroupInfoByIdWantsExactlyOneRow) {
    // The rows have 4 columns and no group id. Two rows are refused, since a lookup by id cannot
    // choose between them.
    Answer next = table(4, 2, {"a", "b", "t", "1", "c", "d", "t", "2"});
    ScriptedGroupServer server([&](const Request&) { return next; });
    prepare_client(server.port());
    group::OwnedRecord* out = new group::GroupInfo;  // freed first
    EXPECT_EQ(group::loadGroupInfoById(8, &out), -1);
    // The old record is freed and the output cleared even though the load fails, so the caller is
    // not left with a dangling pointer.
    EXPECT_EQ(out, nullptr);
    next = table(4, 1, {"name", "bull", "t", "1"});
    EXPECT_EQ(group::loadGroupInfoById(8, &out), 0);
    auto* g = dynamic_cast<group::GroupInfo*>(out);
    ASSERT_NE(g, nullptr);
    // The id comes from the argument 8, as the reply does not contain it.
    EXPECT_EQ(g->group_id, 8);
    EXPECT_EQ(g->group_name, "name");
    EXPECT_EQ(g->flag, 1);
    wsclient::free_record(&out);
}

TEST_F(GroupRequests, MemberAndFileListsAreFlatTexts) {
    qzrt::CVectorData last;
    ScriptedGroupServer server([&](const Request& r) {
        last = r.list;
        return map_answer(result_map("0"));
    });
    prepare_client(server.port());
    group::UserRecord u{2, "310000", "sh", 2001, "lisi", "Li"};
    EXPECT_EQ(group::addGroupUsers(4, {u}), 0);
    // The group id comes first, then six texts for the user, with numbers written in decimal: 1 +
    // 6 = 7 entries for one user.
    EXPECT_EQ(last, (qzrt::CVectorData{"4", "2", "310000", "sh", "2001", "lisi", "Li"}));

    group::RecordList empty;
    // An empty list is refused on the client's side. The connection count below stays at the 1
    // opened by addGroupUsers.
    EXPECT_EQ(group::deleteGroupFiles(4, empty, nullptr, 0), -1);
    EXPECT_EQ(server.connections(), 1);  // the empty delete sent nothing
}

TEST_F(GroupRequests, BadSignatureAndVanishingServerGiveMinusOne) {
    int calls = 0;
    ScriptedGroupServer server([&](const Request&) -> Answer {
        // A null answer ends the connection without a reply. The second request would be answered,
        // so -1 from the first call also shows that a failed request is not repeated behind the
        // caller's back.
        if (++calls == 1) return nullptr;  // closes the connection
        return map_answer(result_map("0"));
    });
    prepare_client(server.port());
    EXPECT_EQ(group::quitGroup(1), -1);

    EXPECT_EQ(group::quitGroup(1), 0);  // the pool goes on with a new connection

    qzrt::CRsa other(1024);
    ScriptedGroupServer forger([](const Request&) { return map_answer(result_map("0")); }, &other);
    wsclient::current_config()->set("groupserver_port", std::to_string(forger.port()));
    // Without this, the idle connection to the first server would be reused and the new port would
    // have no effect. The forger's reply has the usual content but is signed with a key the client
    // does not expect.
    group::destroy_pool();
    EXPECT_EQ(group::quitGroup(1), -1);
}

TEST_F(GroupRequests, SilentServerTimesOutAsMinusTwo) {
    // These three are declared before the server so that they outlive its handler, which uses them
    // by reference.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ScriptedGroupServer server([&](const Request&) -> Answer {
        std::unique_lock lock(m);
        // The handler holds the answer back for up to 15 seconds, so the client's own timeout has
        // to come first. If it did not, the connection would close and the result would be -1
        // instead of -2.
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; });
        return nullptr;
    });
    prepare_client(server.port());
    EXPECT_EQ(group::dissolveGroup(1), -2);
    {
        // Setting the flag under the lock and then notifying lets a waiting handler finish early,
        // so the test need not sit through the rest of the 15 seconds.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
}

TEST_F(GroupRequests, ServiceSlotsReachTheOperations) {
    wsclient::install_services();
    group::install_services();
    std::string content;
    ScriptedGroupServer server([&](const Request& r) -> Answer {
        // Table requests need a tagged table; the other requests here share one map, and sending a
        // message simply ignores the group_id and ctime in it.
        if (r.code == group::code::table) return table(5, 1, {"3", "g", "b", "t", "1"});
        if (r.code == group::code::send_message) content = r.map.at("group_msg");
        return map_answer({{"result", "0"}, {"group_id", "21"}, {"ctime", "2024-01-02 03:04:05"}});
    });
    prepare_client(server.port());
    // A slot holds an untyped function, so the cast must name the exact type belonging to that
    // number; the compiler cannot notice a mismatch.
    auto create = reinterpret_cast<qz_create_group_fn>(wsclient::get_service(95));
    int32_t id = 0;
    // The caller provides the buffer for the time text, and QZ_TIME_TEXT_SIZE is the size the
    // interface sets for it.
    char ctime[QZ_TIME_TEXT_SIZE];
    ASSERT_EQ(create("g", &id, ctime), 0);
    EXPECT_EQ(id, 21);
    EXPECT_STREQ(ctime, "2024-01-02 03:04:05");
    auto send = reinterpret_cast<qz_send_group_msg_fn>(wsclient::get_service(106));
    // The length is passed separately, so the zero byte in the middle is part of the message and
    // not its end.
    EXPECT_EQ(send(21, "a\0b", 3), 0);
    EXPECT_EQ(content, std::string("a\0b", 3));
    auto load = reinterpret_cast<qz_load_group_info_fn>(wsclient::get_service(101));
    auto free_list = reinterpret_cast<qz_free_record_list_fn>(wsclient::get_service(111));
    qz_record_list* list = nullptr;
    EXPECT_EQ(load(&list), 0);
    ASSERT_NE(list, nullptr);
    free_list(&list);
    EXPECT_EQ(list, nullptr);
    auto add = reinterpret_cast<qz_group_users_fn>(wsclient::get_service(98));
    // A null user list is turned into -1 at the slot and is not dereferenced.
    EXPECT_EQ(add(21, nullptr), -1);
}
