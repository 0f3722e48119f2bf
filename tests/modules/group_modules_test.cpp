// The new group name and the group data editor: their records, and an administrator's edit
// stored on a real group server through the host's slot 96.
#include <QPlainTextEdit>

#include "group/keys.h"
#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "group/services.h"
#include "group/threads.h"
#include "group_edit.h"
#include "group_name.h"
#include "module_env.h"
#include "test_clock.h"

using namespace modtest;
using platform::gbk;

namespace {

qz_group_edit_request request(int32_t group_id, const char* name, const char* bulletin,
                              int32_t role) {
    qz_group_edit_request r{};
    r.mode = QZ_GROUP_EDIT_MODE;
    r.group_id = group_id;
    std::strcpy(r.name, gbk(name).c_str());
    std::strcpy(r.bulletin, gbk(bulletin).c_str());
    std::strcpy(r.ctime, "2024-03-01 09:30:00");
    r.role = role;
    return r;
}

TEST(GroupName, OnlyAConfirmedNameIsWrittenAndAnEmptyOneIsRefused) {
    qz_group_name_record r{};
    when_window([](QWidget* w) {
        type(w, "text", "预算编制组");
        click(w, "cancel");
    });
    EXPECT_EQ(groupname::run(0, reinterpret_cast<intptr_t>(&r)), 0);
    EXPECT_EQ(r.confirmed, 0);
    EXPECT_EQ(r.name[0], 0);

    QString said;
    when_window([&](QWidget* w) {
        type(w, "text", "   ");
        answer_box(w, &said);
        click(w, "ok");
        type(w, "text", " 预算编制组 ");
        uitest::save_screenshot(w, "module_group_name.png");
        click(w, "ok");
    });
    EXPECT_EQ(groupname::run(0, reinterpret_cast<intptr_t>(&r)), 1);
    EXPECT_EQ(said, QString::fromUtf8("群组名称不能为空！"));
    EXPECT_EQ(r.confirmed, 1);
    EXPECT_EQ(std::string(r.name), gbk("预算编制组"));
    EXPECT_TRUE(groupname::refusal(QString(26, QChar(0x7ec4))).contains(QString::fromUtf8("过长")));
    EXPECT_TRUE(groupname::refusal(QString(25, QChar(0x7ec4))).isEmpty());
}

TEST(GroupEdit, AMemberOnlyViewsAndNothingIsReported) {
    auto r = request(7, "预算编制组", "周五下午三点开会", 2);
    when_window([](QWidget* w) {
        EXPECT_TRUE(child<QLineEdit>(w, "name")->isReadOnly());
        EXPECT_TRUE(child<QPlainTextEdit>(w, "bulletin")->isReadOnly());
        EXPECT_EQ(child<QPlainTextEdit>(w, "bulletin")->toPlainText(), QString::fromUtf8("周五下午三点开会"));
        EXPECT_EQ(w->findChild<QPushButton*>(QStringLiteral("ok")), nullptr);
        uitest::save_screenshot(w, "module_group_edit_member.png");
        click(w, "cancel");
    });
    EXPECT_EQ(groupedit::run(reinterpret_cast<intptr_t>(&r), 0), 0);
    EXPECT_EQ(r.result, 0);
    auto other = request(7, "x", "", 1);
    other.mode = 2;
    EXPECT_EQ(groupedit::run(reinterpret_cast<intptr_t>(&other), 0), -1);
    EXPECT_EQ(groupedit::failure_text(-2), QString::fromUtf8("连接服务器失败，请稍后重试！"));
    EXPECT_EQ(groupedit::failure_text(5), QString::fromUtf8("修改群资料失败！"));
}

class GroupModulesHosted : public HostedModuleTest {
  protected:
    GroupModulesHosted() { network = true; }
    void TearDown() override {
        group::destroy_pool();
        group_server.reset();
        HostedModuleTest::TearDown();
    }
    // Starts the group server and logs zhangsan in to it as start-up does.
    void join_groups() {
        group_server = qztest::start_group_server(net);
        group::install_services();
        ASSERT_EQ(group::load_server_key_file(group_server->data() / "292"), 0);
        grouptest::WaitingTarget target;
        auto* finder = new group::GetGroupAddrTh(&target);
        finder->start();
        ASSERT_TRUE(target.wait_count(platform::msg_group_address_stored, 1));
        const auto& a = peer->account("zhangsan");
        ASSERT_TRUE(group::group_login("1", a.division, gbk("北京市"), "1001", gbk(a.user_code),
                                       gbk(a.user_name)));
    }
    std::unique_ptr<qztest::Peer> group_server;
};

TEST_F(GroupModulesHosted, TheNewGroupNameComesFromTheDownloadedModule) {
    qz_group_name_record r{};
    when_window([](QWidget* w) {
        type(w, "text", "决算组");
        click(w, "ok");
    });
    EXPECT_EQ(host().run(groupname::code, 0, reinterpret_cast<intptr_t>(&r)), 1);
    EXPECT_TRUE(downloaded("qzgroupname.so"));
    EXPECT_EQ(std::string(r.name), gbk("决算组"));
    EXPECT_EQ(r.confirmed, 1);
}

TEST_F(GroupModulesHosted, AnAdministratorsEditIsStoredOnTheGroupServer) {
    join_groups();
    int id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("预算编制组"), &id, &ctime), 0);
    auto r = request(id, "预算编制组", "", 1);

    when_window([](QWidget* w) {
        type(w, "name", "预算编制一组");
        child<QPlainTextEdit>(w, "bulletin")->setPlainText(QString::fromUtf8("周五下午三点在三楼会议室开会"));
        uitest::save_screenshot(w, "module_group_edit.png");
        click(w, "ok");
    });
    EXPECT_EQ(host().run(groupedit::code, reinterpret_cast<intptr_t>(&r), 0), 1);
    EXPECT_TRUE(downloaded("qzgroupedit.so"));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(std::string(r.name), gbk("预算编制一组"));

    group::OwnedRecord* got = nullptr;
    ASSERT_EQ(group::loadGroupInfoById(id, &got), 0);
    auto* info = dynamic_cast<group::GroupInfo*>(got);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->group_name, gbk("预算编制一组"));
    EXPECT_EQ(info->group_bulletin, gbk("周五下午三点在三楼会议室开会"));
    delete got;

    // Unchanged data sends nothing and reports nothing.
    auto same = request(id, "预算编制一组", "周五下午三点在三楼会议室开会", 1);
    when_window([](QWidget* w) { click(w, "ok"); });
    EXPECT_EQ(host().run(groupedit::code, reinterpret_cast<intptr_t>(&same), 0), 0);
    EXPECT_EQ(same.result, 0);
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
