// Downloads against a server played by the test: the temporary file, the digest check, the
// move that never replaces, names a server must not choose, and stopping in every phase.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/text.h"
#include "transfer/download.h"
#include "transfer_env.h"
#include "wsclient/frame.h"

using namespace transfer;
using namespace tt;
using platform::gbk;

namespace {

// Where the played server leaves the normal conversation; one fault is set for a whole download.
enum class Fault { none, refuse_request, bad_data_code, long_frame, close_in_data, refuse_finish };

// The file the played server offers and the way it serves it.
struct Stored {
    std::string name = "report.bin";
    std::string content;
    std::string md5;  // defaults to the content's
    int32_t block = 1000;
    Fault fault = Fault::none;
};

// What the client asked for, noted by the server's script. A data_length of -1 means that the
// client never asked for the data.
struct Seen {
    int32_t file_id = 0;
    int32_t data_length = -1;
    bool finished = false;
};

// Plays one download: the request, the grant, the request for the data, the data frames, then the
// finish and its reply. A frame of the wrong size ends the script at once, so seen shows how far
// the client came.
ScriptedPeer::Script download_server(Stored s, std::shared_ptr<Seen> seen) {
    // Has to happen before the lambda copies s, or the script would send an empty digest.
    if (s.md5.empty()) s.md5 = md5_hex(s.content);
    return attached([=](Conn& c) {
        auto req = c.frame();
        if (!req || req->size() != 8) return;
        seen->file_id = peer::int_at(*req, 4);
        if (s.fault == Fault::refuse_request) return c.send(Body{}.i32(0x21007).str("gone"));
        c.send(Body{}
                   .i32(0x21002)
                   .str(s.name)
                   .i32(static_cast<int32_t>(s.content.size()))
                   .i32(55)
                   .str(s.md5)
                   .i32(s.block));
        auto data = c.frame();
        if (!data || data->size() != 16 || peer::int_at(*data, 4) != 55) return;
        seen->data_length = peer::int_at(*data, 12);
        // A frame's first 4 bytes are its code, so a block of 1000 carries 996 bytes of content.
        size_t per = static_cast<size_t>(s.block) - 4;
        for (size_t at = 0; at < s.content.size(); at += per) {
            // The first frame has gone out by now, so the client loses the server with part of the
            // file received.
            if (s.fault == Fault::close_in_data && at > 0) return;
            if (s.fault == Fault::bad_data_code) return c.send(Body{}.i32(0x21009).str("x"));
            size_t n = std::min(per, s.content.size() - at);
            // Only the last frame becomes too long. With 3000 bytes and 996 a frame, three full
            // frames leave 12 bytes; n is then min(13, 996) = 13, and the copy below is held to
            // the 12 that exist.
            if (s.fault == Fault::long_frame) n = std::min(s.content.size() - at + 1, per);
            Body b;
            b.i32(0x21004);
            b.b.insert(b.b.end(), s.content.begin() + at,
                       s.content.begin() + at + std::min(n, s.content.size() - at));
            // Fills the frame up to the length it claims: 4 + 13 bytes in the example above, the
            // last one a Z.
            if (b.b.size() < 4 + n) b.b.resize(4 + n, 'Z');
            c.send(b);
        }
        auto fin = c.frame();
        if (!fin || fin->size() != 8) return;
        seen->finished = true;
        if (s.fault == Fault::refuse_finish) return c.send(Body{}.i32(0x21008).str("late"));
        c.send(Body{}.i32(0x21006));
    });
}

class DownloadTest : public testsupport::ClientEnv {
  protected:
    void SetUp() override {
        ClientEnv::SetUp();
        dest = dir + "/in";
        std::filesystem::create_directory(dest);
    }
    // Downloads stored into dest; returns the service's result.
    int run(const Stored& s, Recorder* r = nullptr, const std::string* target = nullptr,
            std::shared_ptr<Seen> seen = std::make_shared<Seen>()) {
        // The server has one script, so it serves one connection; a test that calls run again gets
        // a new server.
        ScriptedPeer server({download_server(s, seen)});
        auto c = connect_to(server.port());
        int result = download_file(c.get(), 31, dest, target, r ? Recorder::callback : nullptr,
                                   r ? r->user() : 0);
        // Closing the connection first lets a script that still waits for a frame end; join would
        // otherwise wait for it after a failed download.
        c.reset();
        server.join();
        // Handed over after the join, when the script's thread no longer writes to it.
        last_seen = seen;
        return result;
    }
    std::string dest;
    std::shared_ptr<Seen> last_seen;
};

// At the default block of 1000, 996 bytes fill one frame exactly, 997 need a second frame for one
// byte, and 0 bytes bring no data frame at all.
TEST_F(DownloadTest, RoundTripAtBlockEdges) {
    for (size_t size : {size_t{0}, size_t{996}, size_t{997}, size_t{5000}}) {
        Stored s;
        s.name = "f" + std::to_string(size);
        s.content = random_bytes(size, static_cast<unsigned>(size));
        Recorder r;
        ASSERT_EQ(run(s, &r), 0) << size;
        EXPECT_EQ(last_seen->file_id, 31);
        EXPECT_EQ(last_seen->data_length, static_cast<int32_t>(size));
        EXPECT_EQ(read_file(dest + "/" + s.name), s.content);
        struct stat st {};
        ::stat((dest + "/" + s.name).c_str(), &st);
        // The finished file must have the mode of an ordinary new file, not a narrower one left
        // over from its temporary stage.
        EXPECT_EQ(st.st_mode & 0777, platform::default_file_mode());
        EXPECT_EQ(r.calls.front().amount, 104);
        EXPECT_EQ(r.calls.back().kind, 2);
        EXPECT_EQ(r.calls.back().text, gbk("完成"));
        // An empty file reports 4 units and the others 103, so 99 of them go with the data.
        EXPECT_EQ(r.units(), size ? 103 : 4);
        std::filesystem::remove(dest + "/" + s.name);
        // With the result removed nothing may remain, which would show a forgotten temporary file.
        EXPECT_TRUE(listing(dest).empty()) << size;
    }
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        Fault fault;
        bool upper_digest;
        int code;
        std::string text;
    } cases[] = {
        {"refused", Fault::refuse_request, false, 9, ""},
        {"bad data code", Fault::bad_data_code, false, 30, ""},
        {"frame longer than missing", Fault::long_frame, false, 2, ""},
        {"server gone", Fault::close_in_data, false, 2, ""},
        {"upper-case digest", Fault::none, true, 10, ""},
        {"finish refused", Fault::refuse_finish, false, 9, "late"},
    };
    // The cases share one folder and one list of prompts: the folder must be empty again after
    // each, and before marks where the case's own box starts.
    for (const Case& k : cases) {
        size_t before = prompts.boxes().size();
        Stored s;
        s.content = random_bytes(3000);
        s.fault = k.fault;
        if (k.upper_digest) {
            s.md5 = md5_hex(s.content);
            // The digest is still the right one, only in capitals, so the case shows that the
            // comparison is exact: it fails with code 10.
            for (char& ch : s.md5) ch = static_cast<char>(std::toupper(ch));
        }
        Recorder r;
        EXPECT_EQ(run(s, &r), -1) << k.what;
        EXPECT_TRUE(listing(dest).empty()) << k.what;
        EXPECT_EQ(r.calls.back().kind, 2);
        EXPECT_EQ(r.calls.back().text, "");
        auto shown = prompts.boxes();
        ASSERT_EQ(shown.size(), before + 1) << k.what;
        shown.erase(shown.begin(), shown.begin() + static_cast<long>(before));
        // Built with the client's own shown_form, so the test fixes the code and text of the
        // exception and not the wording of the box.
        auto expected = wsclient::shown_form(wsclient::QZException(k.code, k.text));
        EXPECT_EQ(shown[0].caption, expected.caption) << k.what;
        EXPECT_EQ(shown[0].text, expected.text) << k.what;
        // A corrupt file is found before the server is told the download is over.
        if (k.upper_digest) {
            EXPECT_FALSE(last_seen->finished);
        }
    }
}

TEST_F(DownloadTest, ExistingTargetIsKept) {
    write_file(dest + "/report.bin", "old");
    Stored s;
    s.content = "new content";
    EXPECT_EQ(run(s), -1);
    // The move to the final name comes after the finish, so the server counts the download as done
    // although the client returns -1.
    EXPECT_TRUE(last_seen->finished);
    EXPECT_EQ(read_file(dest + "/report.bin"), "old");
    EXPECT_EQ(listing(dest), std::vector<std::string>{"report.bin"});
    auto shown = prompts.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, gbk("目标文件已经存在"));
    EXPECT_EQ(shown[0].text, dest + "/report.bin");

    // An explicit target path wins over the server's name, and is kept just the same.
    std::string target = dir + "/chosen.bin";
    write_file(target, "mine");
    EXPECT_EQ(run(s, nullptr, &target), -1);
    EXPECT_EQ(read_file(target), "mine");
    std::filesystem::remove(target);
    // The same call succeeds once the file is gone, so its presence alone made the call before
    // fail.
    EXPECT_EQ(run(s, nullptr, &target), 0);
    EXPECT_EQ(read_file(target), "new content");
}

TEST_F(DownloadTest, StoppingInEachPhase) {
    // 0 begin, 1 after the grant, 2 in the data, then verify, finish and move.
    for (int stop_at : {0, 1, 2, 5, 6, 7}) {
        Stored s;
        // A block of 100 carries 96 bytes, so the data takes 100 frames and a stop at call 2 falls
        // well inside it.
        s.content = random_bytes(100 * 96);
        s.block = 100;
        Recorder r;
        r.stop_at = stop_at;
        EXPECT_EQ(run(s, &r), -1) << stop_at;
        EXPECT_TRUE(listing(dest).empty()) << stop_at;
        EXPECT_TRUE(prompts.boxes().empty()) << stop_at;
        EXPECT_EQ(r.calls.back().kind, 2);
        // A stop still ends the progress exactly once, and it is no failure to show in a box.
        EXPECT_EQ(r.count(2), 1);
    }
}

TEST_F(DownloadTest, NamesThatWouldLeaveTheFolderAreRefused) {
    // The length given with a\0b keeps the NUL inside the name, where a plain literal would end at
    // "a"; \xff\xff is not valid GBK.
    for (std::string name :
         std::vector<std::string>{"../x", "a/b", "..", ".", "", "/etc/passwd",
                                  std::string("a\0b", 3), std::string("\xff\xff", 2)}) {
        size_t before = prompts.boxes().size();
        Stored s;
        s.name = name;
        s.content = "payload";
        EXPECT_EQ(run(s), -1) << name;
        // The listing goes into subfolders, so it covers both dest and the folder above it, where
        // ../x would land.
        EXPECT_TRUE(listing(dir) == std::vector<std::string>{"in"}) << name;
        ASSERT_EQ(prompts.boxes().size(), before + 1);
        EXPECT_EQ(prompts.boxes().back().caption, gbk("请求下载文件失败"));
    }
    // A GBK name arrives as UTF-8 on disk.
    Stored s;
    s.name = gbk("报表.txt");
    s.content = "x";
    EXPECT_EQ(run(s), 0);
    EXPECT_EQ(read_file(dest + "/报表.txt"), "x");
}

TEST_F(DownloadTest, StepServices) {
    Stored s;
    s.name = std::string(300, 'n');
    s.content = random_bytes(50);
    // 20 bytes of content a frame: the 50 bytes arrive as 20, 20 and 10.
    s.block = 24;
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({download_server(s, seen)});
    auto c = connect_to(server.port());
    DownloadRecord rec{};
    int32_t id = 31;
    // The file's id is passed at byte 264 of the record. The name comes back as 263 characters,
    // which with the closing NUL take 264 bytes.
    std::memcpy(reinterpret_cast<char*>(&rec) + 264, &id, 4);
    // The record is input and output at once, as the service has to allow.
    ASSERT_EQ(request_download(c.get(), &rec, &rec), 0);
    EXPECT_EQ(std::string(rec.file_name), std::string(263, 'n'));
    EXPECT_EQ(rec.size, 50);
    EXPECT_EQ(rec.download_id, 55);
    EXPECT_EQ(std::string(rec.md5), md5_hex(s.content));
    EXPECT_EQ(rec.block_size, 24);
    // The 10 bytes past the 50 asked for must keep their #, which shows that nothing is written
    // beyond the requested length.
    std::string buffer(60, '#');
    ASSERT_EQ(receive_download_data(c.get(), 55, 24, 0, 50, buffer.data()), 0);
    EXPECT_EQ(buffer.substr(0, 50), s.content);
    EXPECT_EQ(buffer.substr(50), std::string(10, '#'));
    EXPECT_EQ(finish_download(c.get(), 55), 0);
    // The script answers one finish and ends, so the second gets no reply: 7.
    EXPECT_EQ(finish_download(c.get(), 55), 7);
    c.reset();
    server.join();
    EXPECT_EQ(seen->file_id, 31);

    wsclient::WorkConnection closed("127.0.0.1", 1);
    // Without an open connection the steps throw code 13, while a failure during the exchange
    // comes back as their result.
    EXPECT_EQ(code_of([&] { request_download(&closed, &rec, &rec); }), 13);
    EXPECT_EQ(code_of([&] { finish_download(nullptr, 1); }), 13);
}

TEST_F(DownloadTest, StepServicesReportBadFrames) {
    Stored s;
    s.content = random_bytes(50);
    s.block = 24;
    s.fault = Fault::bad_data_code;
    ScriptedPeer server({download_server(s, std::make_shared<Seen>())});
    auto c = connect_to(server.port());
    DownloadRecord rec{};
    ASSERT_EQ(request_download(c.get(), &rec, &rec), 0);
    std::string buffer(50, '\0');
    // The single steps have codes of their own: 12 here and 11 for a refused request, where
    // download_file shows 30 and 9 for the same faults.
    EXPECT_EQ(receive_download_data(c.get(), 55, 24, 0, 50, buffer.data()), 12);

    Stored refused;
    refused.fault = Fault::refuse_request;
    ScriptedPeer other({download_server(refused, std::make_shared<Seen>())});
    auto d = connect_to(other.port());
    EXPECT_EQ(request_download(d.get(), &rec, &rec), 11);
}

}  // namespace
