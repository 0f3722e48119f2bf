// The file operations against a scripted group server and a work-server side played by the
// test: what reaches the group server, in which order, and that every connection is closed.
#include <gtest/gtest.h>

#include <mutex>

#include "group/operations.h"
#include "group/services.h"
#include "platform/prompts.h"
#include "scripted_group.h"
#include "sdk/qzmodule.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

using namespace grouptest;

namespace {

// The work server's side, writing down each call.
struct FakeWorkServer {
    // Guards log alone. The scripted group server's handler writes there too, so the other fields
    // should change only between operations.
    std::mutex m;
    std::vector<std::string> log;
    // Connections handed out and not yet closed; both ways of opening count up, close counts down.
    int open = 0;
    // The id the upload hands back, which the row lookup then asks for; -1 plays a failed upload.
    int32_t upload_result = 41;
    bool has_row = true;
    int32_t download_result = 0;
    std::string folder_destination, folder_name;
    std::vector<int32_t> deleted;
    // Only its address matters: it serves as the connection handle, and close checks that it gets
    // the same one back.
    int token = 0;

    void note(const std::string& s) {
        std::lock_guard l(m);
        log.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        // Empties the log as it reads it, so the next expectation sees only calls made since this
        // one.
        return std::exchange(log, {});
    }

    // The callbacks hold a pointer to this object, so it must outlive their use; TearDown puts
    // empty services in their place first.
    group::FileServices services() {
        group::FileServices s;
        s.open_private = [this]() -> void* {
            note("open");
            ++open;
            return &token;
        };
        s.close = [this](void* c) {
            EXPECT_EQ(c, &token);
            note("close");
            --open;
        };
        s.upload_file = [this](void*, const std::string& p, group::ProgressCallback, intptr_t) {
            note("upload file " + p);
            return upload_result;
        };
        s.upload_folder = [this](void*, const std::string& p, group::ProgressCallback, intptr_t) {
            note("upload folder " + p);
            return upload_result;
        };
        s.stored_file = [this](void*, int32_t id, std::string out[4]) {
            note("row " + std::to_string(id));
            if (!has_row) return false;
            // The order is size, name, type, digest, as the share request in the first test shows.
            out[0] = "12";
            out[1] = "a.txt";
            out[2] = "0";
            out[3] = "d41d";
            return true;
        };
        s.open_for_file = [this](int32_t sid, int32_t id, const std::string& md5) -> void* {
            // Noting server, id and digest tells this opening apart from the plain "open" of
            // open_private.
            note("open " + std::to_string(sid) + "/" + std::to_string(id) + " " + md5);
            ++open;
            return &token;
        };
        s.download_file = [this](void*, int32_t id, const std::string&, const std::string& path,
                                 group::ProgressCallback, intptr_t) {
            note("download file " + std::to_string(id) + " " + path);
            return download_result;
        };
        s.download_folder = [this](void*, int32_t id, const std::string& dest,
                                   const std::string& name, group::ProgressCallback, intptr_t) {
            note("download folder " + std::to_string(id));
            folder_destination = dest;
            folder_name = name;
            return download_result;
        };
        s.delete_files = [this](void*, const std::vector<int32_t>& ids, group::ProgressCallback,
                                intptr_t) {
            note("delete");
            deleted = ids;
        };
        return s;
    }
};

// Builds a share whose name and digest follow from its ids: share 9 with file 55 is named f9 and
// has digest m55. The caller owns the record.
group::GroupFile* file_record(int groupfile_id, int sid, int file_id, int uploader_sid,
                              int uploader_id, int type = 0) {
    auto* f = new group::GroupFile;
    f->groupfile_id = groupfile_id;
    f->file_sid = sid;
    f->file_id = file_id;
    f->file_name = "f" + std::to_string(groupfile_id);
    f->file_type = type;
    f->file_md5 = "m" + std::to_string(file_id);
    f->user.user_sid = uploader_sid;
    f->user.user_id = uploader_id;
    return f;
}

}  // namespace

class GroupFileOps : public ::testing::Test, public ClientFixture {
  protected:
    void SetUp() override {
        server = std::make_unique<ScriptedGroupServer>([this](const Request& r) {
            // Group requests go into the same log as the work-server calls, so one list shows the
            // order across both sides.
            work.note("group " + std::to_string(r.code));
            requests.push_back(r);
            // reply is read at each request, so a test can change the answer between two
            // operations.
            return map_answer(result_map(reply));
        });
        prepare_client(server->port());
        auto* config = wsclient::current_config();
        // The user is 1001 on work server 1; a record counts as this user's own only when both its
        // uploader fields match.
        config->set("workserver_id", "1");
        config->set("user_id", "1001");
        group::set_file_services(work.services());
    }
    void TearDown() override {
        EXPECT_EQ(work.open, 0);  // every connection closed
        group::set_file_services(group::FileServices{});
    }

    FakeWorkServer work;
    std::string reply = "0";
    std::vector<Request> requests;  // read once the operation has returned
    // Declared last and so destroyed first, while work, reply and requests, which its handler
    // uses, still exist.
    std::unique_ptr<ScriptedGroupServer> server;
};

TEST_F(GroupFileOps, ShareTellsTheGroupServerOnlyAboutAStoredRow) {
    // Nothing exists at this path, so the share goes up through the folder upload.
    EXPECT_EQ(group::shareGroupFile(7, "/nowhere/docs", nullptr, 0), 0);
    EXPECT_EQ(work.take(), (std::vector<std::string>{"open", "upload folder /nowhere/docs",
                                                     "row 41", "group 524297", "close"}));
    ASSERT_EQ(requests.size(), 1u);
    // Name, size, type and digest come from the stored row, not from the local path: docs was
    // uploaded, yet a.txt is announced. The file_sid is the configured workserver_id.
    EXPECT_EQ(requests[0].map, (qzrt::CMapData{{"group_id", "7"},
                                               {"file_sid", "1"},
                                               {"file_id", "41"},
                                               {"file_name", "a.txt"},
                                               {"file_size", "12"},
                                               {"file_type", "0"},
                                               {"file_md5", "d41d"}}));
    // An existing file goes up as a file.
    char self[] = "/proc/self/exe";
    EXPECT_EQ(group::shareGroupFile(7, self, nullptr, 0), 0);
    // Entry 0 is the opening, entry 1 the upload.
    EXPECT_EQ(work.take()[1], std::string("upload file ") + self);

    work.has_row = false;
    EXPECT_EQ(group::shareGroupFile(7, self, nullptr, 0), -1);
    work.upload_result = -1;
    EXPECT_EQ(group::shareGroupFile(7, self, nullptr, 0), -1);
    // Still the two shares that worked: neither a missing row nor a failed upload reached the
    // group server.
    EXPECT_EQ(requests.size(), 2u);
    reply = "3";
    work.upload_result = 41;
    work.has_row = true;
    // The group server's own result is passed through as the return value.
    EXPECT_EQ(group::shareGroupFile(7, self, nullptr, 0), 3);
}

TEST_F(GroupFileOps, DownloadIsReportedOnlyWhenItWorked) {
    // Share 9 is file 55 on server 2: the connection and download use the file's ids, while the
    // report names the share by its 9.
    std::unique_ptr<group::GroupFile> f(file_record(9, 2, 55, 2, 2001));
    EXPECT_EQ(group::downloadGroupFile(*f, "/d/", "/d/a(1).txt", nullptr, 0), 0);
    EXPECT_EQ(work.take(),
              (std::vector<std::string>{"open 2/55 m55", "download file 55 /d/a(1).txt",
                                        "group 524298", "close"}));
    EXPECT_EQ(requests.at(0).map, (qzrt::CMapData{{"groupfile_id", "9"}}));
    work.download_result = -1;
    EXPECT_EQ(group::downloadGroupFile(*f, "/d/", "/d/a.txt", nullptr, 0), -1);
    f->file_type = 1;
    EXPECT_EQ(group::downloadGroupFile(*f, "/d/", "/d/docs", nullptr, 0), -1);
    // Neither the failed file download nor the failed folder download added a report.
    EXPECT_EQ(requests.size(), 1u);
    reply = "1";
    work.download_result = 0;
    // The download itself works here; the 1 is the group server's answer to the report.
    EXPECT_EQ(group::downloadGroupFile(*f, "/d/", "/d/docs", nullptr, 0), 1);
}

TEST_F(GroupFileOps, TargetsStayInTheFolderAndFoldersSplitIntoDestinationAndName) {
    // Each row is one download. The refused ones step out through "..", name a folder that merely
    // begins alike (/dx against /d/), name the folder itself, or lie elsewhere.
    struct Case {
        int type;
        const char* folder;
        const char* path;
        const char* destination;  // nullptr: refused before anything is opened
        const char* name;         // GBK, as the folder service takes it
    } cases[] = {
        {1, "/d/", "/d/docs", "/d", "docs"},
        {1, "/d", "/d/docs(1)/", "/d", "docs(1)"},
        {1, "/d/", "/d/sub/docs", "/d/sub", "docs"},
        {1, "/", "/docs", "/", "docs"},
        {1, "/d/", "/d/\xe6\x96\x87", "/d", "\xce\xc4"},
        {1, "/d/", "", "/d/", "../group name"},  // the service checks the stored name itself
        {1, "/d/", "/d/../etc", nullptr, nullptr},
        {1, "/d/", "/dx/docs", nullptr, nullptr},
        {1, "/d/", "/d/", nullptr, nullptr},
        {0, "/d/", "/d/../../home/x/.profile", nullptr, nullptr},
        {0, "/d/", "/e/a.txt", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<group::GroupFile> f(file_record(9, 1, 5, 1, 1001, c.type));
        // A stored name that climbs out of the folder, to show that a given path wins over it and
        // an empty path passes it on unchanged.
        f->file_name = "../group name";
        // Reset so that values left from the row before cannot satisfy this one.
        work.folder_destination = work.folder_name = "?";
        int r = group::downloadGroupFile(*f, c.folder, c.path, nullptr, 0);
        auto log = work.take();
        if (!c.destination) {
            EXPECT_EQ(r, -1) << c.path;
            // An empty log means that the refusal came before any connection was opened.
            EXPECT_TRUE(log.empty()) << c.path;
            continue;
        }
        EXPECT_EQ(r, 0) << c.path;
        // For folder /d/ and path /d/sub/docs the split is /d/sub and docs; a trailing slash on
        // the path is dropped first.
        EXPECT_EQ(work.folder_destination, c.destination) << c.path;
        EXPECT_EQ(work.folder_name, c.name) << c.path;
    }
    EXPECT_EQ(requests.size(), 6u);  // one report per download that ran
}

TEST_F(GroupFileOps, DeleteAsksTheGroupServerFirstAndDeletesOnlyOwnStoredFiles) {
    group::RecordList files{
        file_record(1, 1, 10, 1, 1001),  // mine, on my server
        file_record(2, 2, 11, 2, 2001),  // another server's file: id 11 there, not here
        file_record(3, 1, 12, 1, 1002),  // another user's file on my server
        file_record(4, 1, 13, 1, 1001),
    };
    EXPECT_EQ(group::deleteGroupFiles(5, files, nullptr, 0), 0);
    EXPECT_EQ(work.take(), (std::vector<std::string>{"open", "group 524299", "delete", "close"}));
    // Records 2 and 3 each miss one half of the match, server or user, so only files 10 and 13
    // remain.
    EXPECT_EQ(work.deleted, (std::vector<int32_t>{10, 13}));
    // The group id comes first, then id and name for each share, including those whose stored
    // files are not this user's.
    EXPECT_EQ(requests.at(0).list,
              (qzrt::CVectorData{"5", "1", "f1", "2", "f2", "3", "f3", "4", "f4"}));

    // Refused by the group server: the stored files stay.
    reply = "2";
    // The same records serve again, so the first call must have left them alive; the test frees
    // them at the end.
    EXPECT_EQ(group::deleteGroupFiles(5, files, nullptr, 0), 2);
    EXPECT_EQ(work.take(), (std::vector<std::string>{"open", "group 524299", "close"}));

    // Nothing of mine: the group server alone.
    reply = "0";
    group::RecordList others{file_record(2, 2, 11, 2, 2001)};
    EXPECT_EQ(group::deleteGroupFiles(5, others, nullptr, 0), 0);
    // The connection is opened even when no stored file turns out to be deletable.
    EXPECT_EQ(work.take(), (std::vector<std::string>{"open", "group 524299", "close"}));
    for (auto* r : files) delete r;
    for (auto* r : others) delete r;
}

TEST_F(GroupFileOps, WithoutAWorkServerConnectionNothingIsSent) {
    auto s = work.services();
    // These replacements neither log nor count, so the open count stays at 0 for TearDown.
    s.open_private = [] { return static_cast<void*>(nullptr); };
    s.open_for_file = [](int32_t, int32_t, const std::string&) {
        return static_cast<void*>(nullptr);
    };
    group::set_file_services(s);
    std::unique_ptr<group::GroupFile> f(file_record(9, 1, 5, 1, 1001));
    group::RecordList files{f.get()};
    EXPECT_EQ(group::shareGroupFile(7, "/proc/self/exe", nullptr, 0), -1);
    EXPECT_EQ(group::downloadGroupFile(*f, "/d/", "/d/a", nullptr, 0), -1);
    EXPECT_EQ(group::deleteGroupFiles(7, files, nullptr, 0), -1);
    files.clear();
    EXPECT_TRUE(requests.empty());
    // Stronger than having no requests: the group server was not even connected to.
    EXPECT_EQ(server->connections(), 0);
}

// The library's install puts the work-server side behind slots 107 to 109, in place of
// application error 21.
TEST(GroupFileSlots, InstallReplacesTheUnsupportedSide) {
    // Stands apart from GroupFileOps, whose SetUp would put the fake services behind the
    // operations.
    ClientFixture fixture;
    platform::RecordingPrompts prompts;
    platform::install_prompts(&prompts);
    wsclient::install_services();
    // Must follow the client's own install, whose entries for these slots it replaces.
    group::install_services();
    auto share = reinterpret_cast<qz_share_group_file_fn>(wsclient::get_service(107));
    // Without a session slot 52 has no connection to give, and says so.
    EXPECT_EQ(share(1, "/proc/self/exe", nullptr, 0), -1);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    const auto unsupported = wsclient::shown_form(wsclient::QZException(wsclient::err_unsupported));
    // A result of -1 alone would not show which side answered, so the text of the box is compared
    // with that of the unsupported error.
    EXPECT_NE(prompts.boxes()[0].text, unsupported.text);
    // prompts is local to this test, so it is uninstalled before it goes out of scope.
    platform::install_prompts(nullptr);
}
