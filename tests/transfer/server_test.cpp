// Transfers against a real work server: round trips at the block edges and of a large file,
// folder trees, deletion rights, digests a correct server never sends, stopping, and the
// server killed in the middle of a transfer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "peers.h"
#include "platform/text.h"
#include "transfer/deletes.h"
#include "transfer/download.h"
#include "transfer/folders.h"
#include "transfer/upload.h"
#include "transfer_env.h"
#include "wsclient/session.h"

using namespace transfer;
using namespace tt;
using platform::gbk;
namespace fs = std::filesystem;

namespace {

// Works on the server's database directly, not through a client session. A failing statement is
// recorded with its text, but the test goes on.
void sql(const fs::path& data, const std::string& statement) {
    EXPECT_NO_THROW(qztest::open_store(data)->execute(statement)) << statement;
}

// Each inner vector is one row, its columns as text in the order of the select, so numbers are
// compared through std::to_string.
std::vector<std::vector<std::string>> rows(const fs::path& data, const std::string& query) {
    return qztest::work_db_rows(data, query);
}

// log_in gives the session this MD5 digest in place of the plain password.
std::string stored_form(const std::string& password) {
    return md5_hex(password);
}

// Joins the client environment with a server of the test's own. start must come before log_in and
// row_count, which use server without checking it.
class TransferServerTest : public testsupport::ClientEnv {
  protected:
    void start(int block = 1000) {
        qztest::PeerOptions o;
        // Zero or less adds no transblock row, so the server runs with whatever block it has by
        // default.
        if (block > 0)
            o.before_start = [block](const fs::path& d) {
                sql(d, "insert into sys_config values ('transblock', '" + std::to_string(block) +
                           "')");
            };
        server = qztest::Peer::start(o);
    }
    void log_in(const std::string& user = "zhangsan") {
        // Ending the current session first lets one test change users by calling log_in again.
        wsclient::end_session_connection();
        const auto& a = server->account(user);
        auto& s = wsclient::new_session_connection(server->host(), server->port());
        s.open_session(a.division, gbk(a.user_code), stored_form(a.password));
    }
    std::string local(const std::string& name, const std::string& content) {
        std::string p = dir + "/" + name;
        write_file(p, content);
        return p;
    }
    std::string fresh_dir(const std::string& name) {
        std::string d = dir + "/" + name;
        fs::create_directories(d);
        return d;
    }
    // Reads the table itself, so the count does not depend on who is logged in or on a live
    // connection. Rows with owner 0 are left out.
    int row_count() {
        return static_cast<int>(
            rows(server->data(), "select id from SYS_UPFILE where owner_user_id <> 0").size());
    }

    std::unique_ptr<qztest::Peer> server;
};

TEST_F(TransferServerTest, FilesRoundTripAtTheBlockEdges) {
    start(1000);
    log_in();
    // With a block of 1000 these are an empty file, exactly one block, one byte more, and the two
    // sizes on either side of four bytes below a block.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{1001}, size_t{996}, size_t{997}}) {
        std::string content = random_bytes(size, static_cast<unsigned>(size + 7));
        std::string name = "f" + std::to_string(size) + ".bin";
        int32_t id = upload_file(nullptr, local(name, content), nullptr, 0);
        ASSERT_GT(id, 0) << size;
        auto row = rows(server->data(),
                        "select filename, filesize, md5sum, type from SYS_UPFILE "
                        "where id = " +
                            std::to_string(id));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], name);
        EXPECT_EQ(row[0][1], std::to_string(size));
        EXPECT_EQ(row[0][2], md5_hex(content));
        std::string out = fresh_dir("out" + std::to_string(size));
        ASSERT_EQ(download_file(nullptr, id, out, nullptr, nullptr, 0), 0) << size;
        EXPECT_EQ(read_file(out + "/" + name), content) << size;
        // Each size has its own folder, so exactly one entry proves that no temporary file stayed
        // beside the result.
        EXPECT_EQ(listing(out), std::vector<std::string>{name});
    }
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(TransferServerTest, LargeFileRoundTripsWithTheDefaultBlock) {
    // 0 skips the transblock row; the other tests set 1000.
    start(0);
    log_in();
    std::string content = random_bytes(64 << 20, 11);
    int32_t id = upload_file(nullptr, local("big.bin", content), nullptr, 0);
    ASSERT_GT(id, 0);
    std::string out = fresh_dir("out");
    ASSERT_EQ(download_file(nullptr, id, out, nullptr, nullptr, 0), 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 64 MiB.
    EXPECT_TRUE(read_file(out + "/big.bin") == content);
}

TEST_F(TransferServerTest, DigestsAndTargetsThatMustFail) {
    start(1000);
    log_in();
    // A row whose digest is in upper case, as no upload of a correct server makes it.
    std::string content = "stored bytes";
    // The digits are right and only their case differs, so the failure below shows that the client
    // compares digests case-sensitively.
    std::string upper = md5_hex(content);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // filesize 12 is the true length of "stored bytes", which leaves the digest as the one thing
    // that can fail.
    sql(server->data(),
        "insert into SYS_UPFILE (id, filename, filesize, type, md5sum, owner_div, "
        "owner_user_id) values (500, 'u.txt', 12, 0, '" +
            upper + "', '110000', 1001)");
    // The server keeps a file's content under files, named by the row's id.
    write_file(server->data() / "files" / "500", content);
    std::string out = fresh_dir("out");
    EXPECT_EQ(download_file(nullptr, 500, out, nullptr, nullptr, 0), -1);
    EXPECT_TRUE(listing(out).empty());
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("文件MD5校验失败"));

    int32_t id = upload_file(nullptr, local("t.txt", "new"), nullptr, 0);
    // The failed download left out empty, so this file is the only thing in the way. It must keep
    // its old content, with no temporary file next to it.
    write_file(out + "/t.txt", "old");
    EXPECT_EQ(download_file(nullptr, id, out, nullptr, nullptr, 0), -1);
    EXPECT_EQ(read_file(out + "/t.txt"), "old");
    EXPECT_EQ(listing(out), std::vector<std::string>{"t.txt"});
    EXPECT_EQ(prompts.boxes().back().caption, gbk("目标文件已经存在"));
}

TEST_F(TransferServerTest, StoppingInEachPhaseLeavesNothing) {
    start(1000);
    log_in();
    std::string content = random_bytes(50000);
    std::string path = local("s.bin", content);
    int stored = row_count();
    // A full run tells where the phases are: the last calls are the closing steps.
    Recorder full;
    int32_t id = upload_file(nullptr, path, Recorder::callback, full.user());
    ASSERT_GT(id, 0);
    // The full run stored a row of its own. The stopped runs are measured against the count that
    // includes it.
    ++stored;
    const int up = static_cast<int>(full.calls.size());
    // Calls are counted from 0, so stop_at 0 refuses the opening call. With up calls the last
    // index is up - 1, and up - 3 is the third call from the end.
    for (int stop_at : {0, 1, 5, up - 3}) {  // begin, granted, data, finishing
        Recorder r;
        r.stop_at = stop_at;
        EXPECT_EQ(upload_file(nullptr, path, Recorder::callback, r.user()), -1) << stop_at;
        // A stopped transfer still makes the closing call, kind 2, which is what closes a progress
        // window.
        EXPECT_EQ(r.calls.back().kind, 2);
        EXPECT_EQ(row_count(), stored) << stop_at;
    }
    std::string out = fresh_dir("out");
    Recorder full_down;
    ASSERT_EQ(download_file(nullptr, id, out, nullptr, Recorder::callback, full_down.user()), 0);
    // Without this the next downloads would fail because the target exists, and not because they
    // were stopped.
    fs::remove(out + "/s.bin");
    const int down = static_cast<int>(full_down.calls.size());
    // begin, temporary file, data, verifying, finishing, moving.
    for (int stop_at : {0, 1, 5, down - 5, down - 4, down - 3}) {
        Recorder r;
        r.stop_at = stop_at;
        EXPECT_EQ(download_file(nullptr, id, out, nullptr, Recorder::callback, r.user()), -1)
            << stop_at;
        EXPECT_EQ(r.calls.back().kind, 2);
        EXPECT_TRUE(listing(out).empty()) << stop_at;
    }
    // Stopping is the user's own choice, so it returns -1 without a message box, unlike the
    // failures in the other tests.
    EXPECT_TRUE(prompts.boxes().empty());
    // Nothing stays half-received on the server either.
    for (auto& e : fs::directory_iterator(server->data() / "files"))
        EXPECT_NE(e.path().filename().string().rfind(".incoming-", 0), 0u);
}

TEST_F(TransferServerTest, FolderTreeRoundTrips) {
    start(1000);
    log_in();
    std::string root = dir + "/docs";
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/a/b");
    write_file(root + "/top.txt", "top");
    // More than two blocks here and just over one in deep.bin, so files inside a folder also cross
    // block edges.
    write_file(root + "/a/one.bin", random_bytes(2500, 3));
    write_file(root + "/a/b/deep.bin", random_bytes(1001, 4));
    int32_t id = upload_folder(nullptr, root, nullptr, 0);
    ASSERT_GT(id, 0);
    auto row = rows(server->data(), "select filename, filesize, type from SYS_UPFILE where id = " +
                                        std::to_string(id));
    ASSERT_EQ(row.size(), 1u);
    // The row takes the last part of the path as its name, the sum of the file sizes, 3 + 2500 +
    // 1001 = 3504, as its size, and type 1 for a folder.
    EXPECT_EQ(row[0], (std::vector<std::string>{"docs", std::to_string(3 + 2500 + 1001), "1"}));
    std::string out = fresh_dir("out");
    // No callback, so nothing can stop the job. The same object serves all three downloads below.
    Progress p(nullptr, 0);
    download_folder_or_throw(nullptr, id, out, "docs", p);
    EXPECT_EQ(listing(out + "/docs"), listing(root));
    for (const char* f : {"top.txt", "a/one.bin", "a/b/deep.bin"})
        EXPECT_EQ(read_file(out + "/docs/" + f), read_file(root + "/" + f)) << f;

    // At the job's level: a relative destination, then one that is already there.
    std::string text;
    // The relative path is refused with 36 before anything is created, as the next line checks.
    EXPECT_EQ(code_of([&] { download_folder_or_throw(nullptr, id, "rel", "docs", p); }, &text), 36);
    EXPECT_FALSE(fs::exists("rel"));
    // docs is still in out from the first download, hence 39. Both errors arrive as exceptions,
    // and this level shows no box.
    EXPECT_EQ(code_of([&] { download_folder_or_throw(nullptr, id, out, "docs", p); }), 39);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(TransferServerTest, OnlyOwnFilesAreDeletedExceptByAnAdministrator) {
    start(1000);
    log_in("zhangsan");
    int32_t mine = upload_file(nullptr, local("a.txt", "a"), nullptr, 0);
    int32_t second = upload_file(nullptr, local("b.txt", "b"), nullptr, 0);
    // This account must be neither the owner nor an administrator, or the refusals below would not
    // happen.
    log_in(server->accounts()[1].user_code);
    delete_file(nullptr, mine, nullptr, 0);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].caption, gbk("删除文件失败"));
    int32_t both[] = {mine, second};
    // Two refused files in one call add one box, not two: the count goes from 1 to 2.
    delete_files(nullptr, both, 2, nullptr, 0);
    EXPECT_EQ(prompts.boxes().size(), 2u);
    EXPECT_EQ(row_count(), 2);
    log_in("zhangsan");
    delete_file(nullptr, mine, nullptr, 0);
    EXPECT_EQ(row_count(), 1);
    // A permitted deletion removes the stored content as well as the row.
    EXPECT_FALSE(fs::exists(server->data() / "files" / std::to_string(mine)));
    log_in("admin");
    delete_files(nullptr, &second, 1, nullptr, 0);
    EXPECT_EQ(row_count(), 0);
    // Still the two boxes of the refusals; the deletions by the owner and by admin showed none.
    EXPECT_EQ(prompts.boxes().size(), 2u);
}

// Starts qzserver again on data; returns once it listens, or -1.
pid_t restart(const qztest::Peer& peer) {
    // The child's standard output goes into this pipe, so the parent can wait for the server's
    // first line.
    int out[2];
    if (::pipe(out) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::string d = peer.data().string(), db = peer.database();
        // The database option is passed only if the peer has a database name, so the new process
        // opens the same store as the old one.
        if (db.empty())
            ::execl(qztest::qzserver_path(), "qzserver", "work", "--data", d.c_str(), "--port", "0",
                    static_cast<char*>(nullptr));
        else
            ::execl(qztest::qzserver_path(), "qzserver", "work", "--data", d.c_str(), "--port", "0",
                    "--database", db.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The read blocks until a full line arrives or the child exits. The parent has closed its own
    // write end; otherwise a child that died early would never give end of file.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // If exec fails, the child exits with 127, the line stays empty and the result is -1.
    return line.rfind("listening", 0) == 0 ? pid : -1;
}

// A progress callback that kills the server at a chosen call. The object travels through the user
// argument, so it must outlive the transfer.
struct Killer {
    pid_t pid;
    int at_call;
    int calls = 0;
    static int32_t callback(int32_t, int32_t, const char*, intptr_t user) {
        auto* k = reinterpret_cast<Killer*>(user);
        // The count is compared before it is raised, so at_call 10 strikes on the eleventh call,
        // and only once.
        if (k->calls++ == k->at_call) ::kill(k->pid, SIGKILL);
        // Always asks to go on, so the transfer ends through the lost connection and not as a
        // stopped one.
        return 1;
    }
};

TEST_F(TransferServerTest, ServerKilledMidTransfer) {
    for (bool upload : {true, false}) {
        start(1000);
        log_in();
        std::string content = random_bytes(200000, 5);
        // A download needs a stored file first. This upload runs without the callback, so Killer
        // starts counting with the download.
        int32_t id = upload ? 0 : upload_file(nullptr, local("k.bin", content), nullptr, 0);
        // Taken after that upload, so in the download round the stored file belongs to the
        // expected count.
        int before = row_count();
        std::string out = fresh_dir(upload ? "up" : "down");
        // 200000 bytes at a block of 1000 need at least 200 pieces, so the kill comes long before
        // the data is through.
        Killer k{server->pid(), 10};
        int result = upload ? upload_file(nullptr, local("k.bin", content), Killer::callback,
                                          reinterpret_cast<intptr_t>(&k))
                            : download_file(nullptr, id, out, nullptr, Killer::callback,
                                            reinterpret_cast<intptr_t>(&k));
        EXPECT_EQ(result, -1);
        ASSERT_FALSE(prompts.boxes().empty());
        // Boxes gather over both rounds, so the newest one is checked.
        EXPECT_EQ(prompts.boxes().back().text, gbk("与服务器的连接中断")) << upload;
        EXPECT_TRUE(listing(out).empty());
        // The server, started again on its data, has no half row and no half file.
        server->stop();
        // The old process is stopped before a second one opens the same data. The server object
        // stays, since restart and row_count take the paths from it.
        pid_t again = restart(*server);
        ASSERT_GT(again, 0);
        EXPECT_EQ(row_count(), before);
        for (auto& e : fs::directory_iterator(server->data() / "files"))
            EXPECT_NE(e.path().filename().string().rfind(".incoming-", 0), 0u) << e.path();
        ::kill(again, SIGTERM);
        ::waitpid(again, nullptr, 0);
        // The client lets go of the broken connection before the next round starts another server.
        wsclient::end_session_connection();
        server.reset();
    }
}

}  // namespace

namespace {

// Builds the announcement of an upload. The record starts zeroed, so a short name ends in zeros;
// one that fills the field has no terminator, and a longer one is cut.
UploadRecord record_of(const std::string& name, const std::string& content) {
    UploadRecord r{};
    std::memcpy(r.file_name, name.data(), std::min(name.size(), sizeof r.file_name));
    r.size = static_cast<int32_t>(content.size());
    std::string md5 = md5_hex(content);
    // Exactly the 32 hex digits, without a terminator.
    std::memcpy(r.md5, md5.data(), 32);
    return r;
}

}  // namespace

// The step services as a module drives them: pieces in order, a refused piece leaves the
// upload waiting for the right one, and a name the table cannot keep is a refusal, not a
// broken connection.
TEST_F(TransferServerTest, StepUploadsTakeContiguousPiecesInOrder) {
    start(1000);
    log_in();
    auto c = wsclient::attached_connection();
    // Held for the whole test, over the single steps and the full transfers alike. Declared after
    // c, it is released before c goes.
    wsclient::RequestLock lock(*c);
    const std::string content = random_bytes(5000, 21);
    // The piece at 1500 with 4000 bytes ends at 5500, past the 5000 of content; the padding keeps
    // that read inside the string.
    const std::string padded = content + std::string(5000, 'p');  // for pieces beyond the end
    // Offset and data come from the same at, so a refusal is due to the position or length and not
    // to wrong bytes.
    auto piece = [&](int32_t id, int32_t block, size_t at, size_t n) {
        return send_upload_data(c.get(), id, block, static_cast<int32_t>(at),
                                static_cast<int32_t>(n), padded.data() + at);
    };

    int32_t out[3] = {};
    UploadRecord too_long = record_of(std::string(264, 'n'), content);
    // Refused with 8, and the connection stays usable: the next request on it succeeds.
    EXPECT_EQ(request_upload(c.get(), &too_long, out), 8);
    UploadRecord r = record_of("pieces.bin", content);
    ASSERT_EQ(request_upload(c.get(), &r, out), 0);
    // out[1] identifies the running upload and out[2] goes with every piece. The id of the stored
    // file comes only from finish_upload.
    const int32_t id = out[1], block = out[2];
    // The next piece must now start at 1500. The three refusals below start 500 too late, start
    // 500 too early, or end at 5500, and none of them moves that position.
    EXPECT_EQ(piece(id, block, 0, 1500), 0);
    EXPECT_EQ(piece(id, block, 2000, 500), 9);   // a gap
    EXPECT_EQ(piece(id, block, 1000, 1000), 9);  // an overlap
    EXPECT_EQ(piece(id, block, 1500, 4000), 9);  // beyond the announced size
    int32_t stored = 0;
    // An early finish does not end the upload; the pieces after it are still taken.
    EXPECT_EQ(finish_upload(c.get(), id, &stored), 10);  // not complete yet
    // An empty piece at the right position is accepted and changes nothing, so the last one still
    // starts at 1500 and completes 1500 + 3500 = 5000.
    EXPECT_EQ(piece(id, block, 1500, 0), 0);
    EXPECT_EQ(piece(id, block, 1500, 3500), 0);
    ASSERT_EQ(finish_upload(c.get(), id, &stored), 0);
    EXPECT_GT(stored, 0);

    // Pieces that do not add up to the announced digest are refused at the last one.
    UploadRecord wrong = record_of("wrong.bin", content);
    ASSERT_EQ(request_upload(c.get(), &wrong, out), 0);
    std::string other = content;
    // One flipped bit keeps the size right, so only the digest can give the upload away.
    other[10] ^= 1;
    EXPECT_EQ(send_upload_data(c.get(), out[1], out[2], 0, 5000, other.data()), 9);
    EXPECT_EQ(finish_upload(c.get(), out[1], &stored), 10);

    std::string into = fresh_dir("pieces");
    ASSERT_EQ(download_file(c.get(), stored, into, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(read_file(into + "/pieces.bin") == content);
    // The refusals so far came back as codes; the step services themselves showed no box.
    EXPECT_TRUE(prompts.boxes().empty());

    // What the server cannot do reaches the person in words of the client's language.
    fs::create_directories(server->data() / "files" / std::to_string(stored + 1) / "taken");
    // This upload is expected to get the id stored + 1, whose path is now a folder that is not
    // empty, so the server cannot put the file there.
    EXPECT_EQ(upload_file(c.get(), local("blocked.bin", "abc"), nullptr, 0), -1);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("服务器无法保存文件"));
    EXPECT_EQ(prompts.boxes()[0].caption, gbk("请求完成上传文件失败"));
}
