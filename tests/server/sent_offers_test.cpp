// The sender's view of its offers: recipients on its own and on another work server, their
// states once they fetched, and nobody else's offers.
#include <gtest/gtest.h>

#include <fstream>

#include "cli_run.h"
#include "raw_client.h"
#include "temp_folder_env.h"

namespace {

using qztest::Outcome;
using qztest::Peer;
using servertest::RawClient;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

class SentOffers : public testsupport::TempFolderEnv {
  protected:
    void SetUp() override {
        TempFolderEnv::SetUp();
        net = qztest::start_network({"--second-login", "replace"});
    }
    Outcome cli(const Peer& p, const std::string& user, std::vector<std::string> args) {
        const auto& a = p.account(user);
        std::vector<std::string> argv = {"--server", p.address(), "--div",
                                         a.division, "--user",    a.user_code};
        argv.insert(argv.end(), args.begin(), args.end());
        return qztest::run_program(QZCLI_PATH, argv,
                                   {"QZ_APPDIR=" + dir, "QZ_PASSWORD=" + a.password}, dir);
    }
    static int32_t user_id_of(const Peer& p, const std::string& code) {
        return std::stoi(
            qztest::work_db_rows(p.data(),
                                 "select user_id from qz_account where user_code = '" + code + "'")
                .at(0)
                .at(0));
    }
    // The "qz.sent" answer for user of p, each text split at its tabs.
    std::vector<std::vector<std::string>> sent_view(const Peer& p, const std::string& user,
                                                    const std::string& file = "") {
        RawClient c(p);
        if (!c.handshake() || c.login(p.account(user)).status != 2)
            throw std::runtime_error("login failed");
        c.send(qzserver::Reply().int32(0x50020));
        c.send(qzserver::Reply().string("qz.sent").string(file).int32(0));
        auto& in = c.in();
        std::vector<std::vector<std::string>> out;
        int32_t n = in.int32();
        for (int32_t i = 0; i < n; ++i) out.push_back(split(in.string(1 << 16), '\t'));
        return out;
    }
    qztest::Network net;
};

TEST_F(SentOffers, TheSenderSeesEachRecipientAndItsStateAfterTheFetch) {
    const std::string path = dir + "/报告.txt";
    std::ofstream(path) << "第一季度的数字\n";
    const auto& far = net.work2->account("zhangsan");
    const auto& near = net.work1->account("lisi");
    const std::string far_id = std::to_string(user_id_of(*net.work2, "zhangsan"));
    const std::string near_id = std::to_string(user_id_of(*net.work1, "lisi"));

    auto to_far =
        cli(*net.work1, "zhangsan", {"send-file", "2:" + far.division + ":" + far_id, path});
    ASSERT_EQ(to_far.status, 0) << to_far.err;
    auto to_near =
        cli(*net.work1, "zhangsan", {"send-file", "1:" + near.division + ":" + near_id, path});
    ASSERT_EQ(to_near.status, 0) << to_near.err;
    const auto far_offer = split(to_far.out, '\t');
    const auto near_offer = split(to_near.out, '\t');

    auto view = sent_view(*net.work1, "zhangsan");
    ASSERT_EQ(view.size(), 2u);
    // Newest first: the offer to lisi, then the one to the other server.
    EXPECT_EQ(view[0][0], near_offer[0]);  // the stored file's id
    EXPECT_EQ((std::vector<std::string>{view[0][1], view[0][2], view[0][3], view[0][4]}),
              (std::vector<std::string>{"1", near.division, near_id, "0"}));
    EXPECT_EQ((std::vector<std::string>{view[1][1], view[1][2], view[1][3], view[1][4]}),
              (std::vector<std::string>{"2", far.division, far_id, "0"}));

    // The recipient on the other server fetches: its state reads 2, the other stays 0.
    std::filesystem::create_directories(dir + "/far");
    auto fetched = cli(*net.work2, "zhangsan", {"fetch", far_offer[1], dir + "/far"});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    view = sent_view(*net.work1, "zhangsan");
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[1][4], "2");
    EXPECT_EQ(view[0][4], "0");

    std::filesystem::create_directories(dir + "/near");
    ASSERT_EQ(cli(*net.work1, "lisi", {"fetch", near_offer[1], dir + "/near"}).status, 0);
    view = sent_view(*net.work1, "zhangsan", far_offer[0]);
    ASSERT_EQ(view.size(), 1u);  // both offers are of one stored file each
    EXPECT_EQ(view[0][4], "2");
    EXPECT_EQ(sent_view(*net.work1, "zhangsan", near_offer[0]).at(0).at(4), "2");

    // With the other server gone, the state last read stays.
    net.work2.reset();
    EXPECT_EQ(sent_view(*net.work1, "zhangsan").at(1).at(4), "2");

    // Nobody else reads these offers.
    EXPECT_TRUE(sent_view(*net.work1, "lisi").empty());
    EXPECT_TRUE(sent_view(*net.work1, "zhangsan", "x").empty());
}

}  // namespace
