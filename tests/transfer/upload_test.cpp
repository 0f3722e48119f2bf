// Uploads against a server played by the test: what goes on the wire, the progress the
// callback sees, every refusal, stopping, and files that another process holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text.h"
#include "transfer/exchange.h"
#include "transfer/local_files.h"
#include "transfer/upload.h"
#include "transfer_env.h"
#include "wsclient/frame.h"

using namespace transfer;
using namespace tt;
using platform::gbk;

namespace {

// What the played server saw of one upload.
struct Seen {
    // These fields are filled in as the script reads each part, so a field still at its default
    // tells how far the exchange got.
    std::string name, md5, data;
    // Starts at -1 because 0 is a real size, that of an empty file; the offset and length below
    // start at -1 for the same reason.
    int32_t size = -1;
    int32_t header_id = 0, header_offset = -1, header_length = -1;
    // Size of each data frame in order of arrival. An empty file leaves it empty.
    std::vector<size_t> frames;
    // Stays 0 when no finish request arrives, which is how the stopping test tells that the upload
    // broke off; a finished upload puts 99 here.
    int32_t finish_id = 0;
    bool frame_after_attach = false;
};

// The point at which the played server leaves the normal course. Each value ends the script at one
// step, so a test can tie a client code to that step.
enum class Fault { none, refuse_request, close_at_request, bad_block, refuse_data, refuse_finish };

// Plays one whole upload: request, grant, data header, raw data frames, finish. The lambda copies
// the shared pointer, so the record outlives the script whichever side ends first. Tests that read
// the record reset the connection and join the server before they look at it.
ScriptedPeer::Script upload_server(std::shared_ptr<Seen> seen, int32_t block,
                                   Fault fault = Fault::none) {
    return attached([=](Conn& c) {
        auto req = c.frame();
        if (!req) return;
        seen->frame_after_attach = true;
        // The first four bytes of the frame are skipped; the name, the size and the digest follow.
        wsclient::BodyReader in(req->data() + 4, req->size() - 4);
        seen->name = in.string();
        seen->size = in.int32();
        // The digest is read as 32 plain characters, so the string must have that length before
        // bytes() writes into it.
        seen->md5.resize(32);
        in.bytes(seen->md5.data(), 32);
        // Returning without an answer ends the exchange here; the client reports this as code 2
        // with no reason text.
        if (fault == Fault::close_at_request) return;
        if (fault == Fault::refuse_request) return c.send(Body{}.i32(0x20007).str(gbk("空间不足")));
        // The grant carries three numbers after its code: 7, the id 99 and the block size. The
        // client has to repeat 99 in the data header and in the finish request. A block size of 0
        // is the bad_block case.
        c.send(Body{}.i32(0x20002).i32(7).i32(99).i32(fault == Fault::bad_block ? 0 : block));
        // No header is awaited here, since the client is expected to give up on a block size of 0.
        if (fault == Fault::bad_block) return;
        auto head = c.frame();
        // The data header is four 32-bit values, 16 bytes in all: id at byte 4, offset at 8,
        // length at 12.
        if (!head || head->size() != 16) return;
        seen->header_id = peer::int_at(*head, 4);
        seen->header_offset = peer::int_at(*head, 8);
        seen->header_length = peer::int_at(*head, 12);
        // Data frames are bare content, so the length from the header is what ends the loop. With
        // length 0 no frame is read and the acknowledgement goes out at once; waiting for a frame
        // there would hang an empty upload.
        while (seen->data.size() < static_cast<size_t>(seen->header_length)) {
            auto f = c.frame();
            if (!f) return;
            seen->frames.push_back(f->size());
            seen->data.append(f->begin(), f->end());
        }
        // This refusal comes after all the data has been read, so the client fails while waiting
        // for the acknowledgement.
        if (fault == Fault::refuse_data) return c.send(Body{}.i32(0x20008).str("bad data"));
        c.send(Body{}.i32(0x20004));
        auto fin = c.frame();
        // A client that stopped has nothing more to send, so finish_id keeps its 0.
        if (!fin) return;
        seen->finish_id = peer::int_at(*fin, 4);
        if (fault == Fault::refuse_finish) return c.send(Body{}.i32(0x20009).str("no room"));
        // 1234 is the id of the stored file; upload_file returns it, and finish_upload hands it
        // out through its last argument.
        c.send(Body{}.i32(0x20006).i32(1234));
    });
}

class UploadTest : public testsupport::ClientEnv {
  protected:
    // Writes a scratch file under the fixture's directory and returns its path. A second call with
    // the same name replaces the content, which the loops below rely on.
    std::string file(const std::string& name, const std::string& content) {
        std::string p = dir + "/" + name;
        write_file(p, content);
        return p;
    }
};

TEST_F(UploadTest, ContentGoesInBlocksOfTheServersSize) {
    struct Case {
        size_t size;
        // The sizes sit around the block of 1000: an exact fit makes one frame with no empty one
        // after it, 1001 leaves a frame of a single byte, and 0 sends no frame.
        std::vector<size_t> frames;
    } cases[] = {{0, {}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
    for (const Case& k : cases) {
        auto seen = std::make_shared<Seen>();
        ScriptedPeer server({upload_server(seen, 1000)});
        // The size doubles as the seed, so each case has its own content and repeats exactly from
        // run to run.
        std::string content = random_bytes(k.size, static_cast<unsigned>(k.size));
        std::string path = file("f.bin", content);
        Recorder r;
        auto c = connect_to(server.port());
        EXPECT_EQ(upload_file(c.get(), path, Recorder::callback, r.user()), 1234) << k.size;
        // The client's end is closed before the join, so that a script still waiting for a frame
        // can end; only then is the record complete.
        c.reset();
        server.join();
        EXPECT_EQ(seen->name, "f.bin");
        EXPECT_EQ(seen->size, static_cast<int32_t>(k.size));
        EXPECT_EQ(seen->md5, md5_hex(content));
        EXPECT_EQ(seen->header_id, 99);
        EXPECT_EQ(seen->header_offset, 0);
        EXPECT_EQ(seen->header_length, static_cast<int32_t>(k.size));
        EXPECT_EQ(seen->frames, k.frames) << k.size;
        EXPECT_EQ(seen->data, content);
        EXPECT_EQ(seen->finish_id, 99);
        ASSERT_FALSE(r.calls.empty());
        EXPECT_EQ(r.calls.front().kind, 0);
        // The first call announces the total of 102 units. An empty file is announced with 102 as
        // well, though its units add up to 3.
        EXPECT_EQ(r.calls.front().amount, 102);
        EXPECT_EQ(r.calls.front().text, gbk("请求上传文件..."));
        EXPECT_EQ(r.calls.back().kind, 2);
        // Success closes the progress with a null text; a failure closes it with an empty text
        // that is not null.
        EXPECT_FALSE(r.calls.back().has_text);
        EXPECT_EQ(r.count(2), 1);
        // 1 granted + 99 for the data + 1 finishing + 1 done; an empty file has no data part.
        EXPECT_EQ(r.units(), k.size ? 102 : 3) << k.size;
        EXPECT_TRUE(prompts.boxes().empty());
    }
}

TEST_F(UploadTest, StatusLinesFollowTheData) {
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({upload_server(seen, 100)});
    // 10000 bytes in blocks of 100 make 100 blocks, so each block is one percent.
    std::string path = file("g.bin", random_bytes(10000));
    Recorder r;
    auto c = connect_to(server.port());
    ASSERT_EQ(upload_file(c.get(), path, Recorder::callback, r.user()), 1234);
    // After the grant: 0 %; then one call per percent rise, 2 % first (the count starts at 1).
    ASSERT_GE(r.calls.size(), 5u);
    EXPECT_EQ(r.calls[1].text, gbk("正在上传数据."));
    // The texts checked here fit percent % 3 + 1 dots: 0 gives one dot, 2 gives three and 3 gives
    // one again.
    EXPECT_EQ(r.calls[2].amount, 1);
    EXPECT_EQ(r.calls[2].text, gbk("正在上传数据..."));
    EXPECT_EQ(r.calls[3].text, gbk("正在上传数据."));
    // Two calls come after the line for the finish request: the last unit and the closing call of
    // kind 2.
    EXPECT_EQ(r.calls[r.calls.size() - 3].text, gbk("请求上传完成..."));
}

TEST_F(UploadTest, RefusalsAreShownWithTheServersReason) {
    struct Case {
        Fault fault;
        int code;
        std::string text;
    } cases[] = {{Fault::refuse_request, 6, gbk("空间不足")},
                 {Fault::close_at_request, 2, ""},
                 {Fault::bad_block, 6, gbk("服务器给出的块大小无效")},
                 {Fault::refuse_data, 7, "bad data"},
                 {Fault::refuse_finish, 8, "no room"}};
    // Boxes pile up over the cases because they share one fixture, so the count must rise by
    // exactly one per failure.
    int boxes = 0;
    for (const Case& k : cases) {
        auto seen = std::make_shared<Seen>();
        ScriptedPeer server({upload_server(seen, 64, k.fault)});
        // With blocks of 64, 300 bytes go out as four full frames and one of 44, so the later
        // faults follow a transfer of several frames.
        std::string path = file("h.bin", random_bytes(300));
        Recorder r;
        auto c = connect_to(server.port());
        EXPECT_EQ(upload_file(c.get(), path, Recorder::callback, r.user()), -1);
        ASSERT_EQ(r.calls.back().kind, 2);
        EXPECT_TRUE(r.calls.back().has_text);
        EXPECT_EQ(r.calls.back().text, "");
        auto shown = prompts.boxes();
        ASSERT_EQ(static_cast<int>(shown.size()), ++boxes);
        // The expected box is built from the code and the reason by shown_form, so this test does
        // not fix the layout of the message itself.
        auto expected = wsclient::shown_form(wsclient::QZException(k.code, k.text));
        EXPECT_EQ(shown.back().caption, expected.caption) << k.code;
        EXPECT_EQ(shown.back().text, expected.text) << k.code;
    }
}

TEST_F(UploadTest, StoppingShowsNothingAndEndsTheCallback) {
    // Call 0 comes before the request is sent, call 1 right after the grant, and call 3 while the
    // 50 blocks are going out.
    for (int stop_at : {0, 1, 3}) {
        auto seen = std::make_shared<Seen>();
        ScriptedPeer server({upload_server(seen, 100)});
        std::string path = file("s.bin", random_bytes(5000));
        Recorder r;
        r.stop_at = stop_at;
        auto c = connect_to(server.port());
        EXPECT_EQ(upload_file(c.get(), path, Recorder::callback, r.user()), -1);
        c.reset();
        server.join();
        EXPECT_EQ(r.calls.back().kind, 2);
        // Even after the callback has answered 0 it gets one closing call of kind 2, so whoever
        // opened a display on the first call can close it.
        EXPECT_EQ(r.count(2), 1);
        EXPECT_TRUE(prompts.boxes().empty()) << stop_at;
        // Stopped at the beginning: the server saw nothing after the attach.
        if (stop_at == 0) {
            EXPECT_FALSE(seen->frame_after_attach);
        } else {
            // Whatever data went out before the stop, the finish request must not follow, or the
            // server would keep a partial file.
            EXPECT_EQ(seen->finish_id, 0);
        }
    }
}

TEST_F(UploadTest, WithoutACallbackTheStandardWindowShowsIt) {
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({upload_server(seen, 1000)});
    std::string path = file("w.bin", "abc");
    auto c = connect_to(server.port());
    // With a null callback the same sequence of calls goes to the standard progress window, which
    // the fixture's prompts record.
    EXPECT_EQ(upload_file(c.get(), path, nullptr, 0), 1234);
    auto calls = prompts.progress_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().kind, 0);
    EXPECT_EQ(calls.back().kind, 2);
    EXPECT_FALSE(prompts.progress_open(platform::ProgressWindow::standard));
    // Each rise of the busy depth must have been matched by a fall once the upload returns.
    EXPECT_EQ(prompts.busy_depth(), 0);
}

// A child process holds the file with lock; the parent's exclusive open must see it.
template <class Lock>
void with_file_held(const std::string& path, Lock lock, const std::function<void()>& body) {
    // The child writes to ready once it has tried the lock. It then blocks on done until the
    // parent closes its write end, so the lock lasts as long as body runs.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child first closes its own copy of done's write end. Otherwise its read would not see
    // the end of the pipe when the parent closes the other copy, and both processes would wait
    // forever.
    if (child == 0) {
        ::close(done[1]);
        // The file is opened after the fork, so the lock belongs to an open file description that
        // the parent does not share.
        int fd = ::open(path.c_str(), O_RDWR);
        // The result is sent even when opening or locking failed, so the parent's check fails
        // instead of waiting for a byte.
        char ok = fd >= 0 && lock(fd) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        // The read returns when the parent closes the pipe. _exit then ends the child without
        // running the test program's exit handlers a second time.
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // A failed ASSERT inside body returns from body alone, so the child is still released and
    // collected below.
    body();
    ::close(done[1]);
    // The pipe has to be closed before this wait, or the child would not end. Once the wait
    // returns, the child's lock is gone and the file can be used again.
    int status;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(done[0]);
}

TEST_F(UploadTest, FileHeldByAnotherProcessIsInUse) {
    std::string path = file("held.bin", "data");
    // flock and record locks are separate mechanisms on Linux, and one need not notice the other,
    // so the test holds the file with each in turn.
    auto flock_ex = [](int fd) { return ::flock(fd, LOCK_EX) == 0; };
    // The lock is tied to the open file description. Start and length stay zero, which covers the
    // file from its beginning to its end at any size; l_pid must be zero for this command too.
    auto record_lock = [](int fd) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
    };
    const std::string in_use = gbk("文件正在被使用!");
    auto check = [&] {
        // No server is needed: the file is opened before anything is sent.
        ScriptedPeer server({attached([](Conn& c) { c.client_closed(); })});
        auto c = connect_to(server.port());
        EXPECT_EQ(upload_file(c.get(), path, nullptr, 0), -1);
        auto shown = prompts.boxes();
        // The boxes of both runs add up, so the checks look at the last one.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().text, in_use);
        EXPECT_EQ(shown.back().caption, gbk("打开文件失败"));
        std::string text;
        char out[32];
        // The digest step alone throws the same text under code 3, without showing it.
        EXPECT_EQ(code_of([&] { file_md5(path, out); }, &text), 3);
        EXPECT_EQ(text, in_use);
    };
    with_file_held(path, flock_ex, check);
    with_file_held(path, record_lock, check);
    // Released: the same file opens.
    char out[32];
    file_md5(path, out);
    // The digest fills all 32 characters and has no terminator, so the length must be given.
    EXPECT_EQ(std::string(out, 32), md5_hex("data"));
}

TEST_F(UploadTest, FileMd5OfKnownContents) {
    char out[32];
    file_md5(file("e", ""), out);
    // The well-known MD5 of no input at all, written out so the check does not depend on md5_hex.
    EXPECT_EQ(std::string(out, 32), "d41d8cd98f00b204e9800998ecf8427e");
    // 12305 bytes, not a multiple of 4096, so reading in such pieces ends with a short one.
    std::string big = random_bytes(3 * 4096 + 17);
    file_md5(file("b", big), out);
    EXPECT_EQ(std::string(out, 32), md5_hex(big));
    std::string text;
    EXPECT_EQ(code_of([&] { file_md5(dir + "/missing", out); }, &text), 3);
    EXPECT_FALSE(text.empty());
}

// Goes through the three steps of an upload one by one, with the record filled by hand instead of
// read from a file.
TEST_F(UploadTest, StepServices) {
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({upload_server(seen, 4)});
    auto c = connect_to(server.port());
    UploadRecord rec{};
    std::strcpy(rec.file_name, "m.txt");
    rec.size = 10;
    std::string content = "0123456789";
    std::string md5 = md5_hex(content);
    std::strcpy(rec.md5, md5.c_str());
    int32_t out[3] = {};
    // Fills out in the order of the grant: 7, the id 99, the block size 4. The next steps need the
    // last two.
    ASSERT_EQ(request_upload(c.get(), &rec, out), 0);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 99);
    EXPECT_EQ(out[2], 4);
    // Offset 0 and length 10 with blocks of 4 give frames of 4, 4 and 2.
    EXPECT_EQ(send_upload_data(c.get(), out[1], out[2], 0, 10, content.data()), 0);
    int32_t id = 0;
    EXPECT_EQ(finish_upload(c.get(), out[1], &id), 0);
    EXPECT_EQ(id, 1234);
    // The server is done: the next step has no answer.
    EXPECT_EQ(finish_upload(c.get(), out[1], &id), 7);
    c.reset();
    server.join();
    EXPECT_EQ(seen->frames, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(seen->name, "m.txt");
    EXPECT_EQ(seen->md5, md5);

    // This connection is not attached. The steps throw code 13 for it, and for a null connection,
    // whereas a failed exchange comes back as a return value.
    wsclient::WorkConnection closed("127.0.0.1", 1);
    EXPECT_EQ(code_of([&] { request_upload(&closed, &rec, out); }), 13);
    EXPECT_EQ(code_of([&] { send_upload_data(nullptr, 1, 4, 0, 0, nullptr); }), 13);
    EXPECT_EQ(code_of([&] { finish_upload(&closed, 1, &id); }), 13);
}

// The block size a module passes on is the server's: one beyond what a buffer may hold is
// refused before anything is sent, as the download's data step does.
TEST_F(UploadTest, StepServiceRefusesABlockSizeNoBufferMayHold) {
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({upload_server(seen, 4)});
    auto c = connect_to(server.port());
    UploadRecord rec{};
    std::strcpy(rec.file_name, "m.txt");
    rec.size = 10;
    std::string content = "0123456789";
    std::strcpy(rec.md5, md5_hex(content).c_str());
    int32_t out[3] = {};
    ASSERT_EQ(request_upload(c.get(), &rec, out), 0);
    // One above the limit and the largest possible value are tried; both return the data step's
    // code 7.
    EXPECT_EQ(send_upload_data(c.get(), out[1], max_block_size + 1, 0, 10, content.data()), 7);
    EXPECT_EQ(send_upload_data(c.get(), out[1], INT32_MAX, 0, 10, content.data()), 7);
    // Nothing went out: the exchange goes on as if they had never been asked.
    EXPECT_EQ(send_upload_data(c.get(), out[1], out[2], 0, 10, content.data()), 0);
    int32_t id = 0;
    EXPECT_EQ(finish_upload(c.get(), out[1], &id), 0);
    EXPECT_EQ(id, 1234);
    c.reset();
    server.join();
}

TEST_F(UploadTest, StepServicesReportRefusals) {
    auto seen = std::make_shared<Seen>();
    ScriptedPeer server({upload_server(seen, 4, Fault::refuse_request)});
    auto c = connect_to(server.port());
    UploadRecord rec{};
    std::strcpy(rec.file_name, "m.txt");
    std::strcpy(rec.md5, "d41d8cd98f00b204e9800998ecf8427e");
    // Filled with -5 so that a write would show: after a refusal the id slot must still hold what
    // the caller put there.
    int32_t out[3] = {-5, -5, -5};
    EXPECT_EQ(request_upload(c.get(), &rec, out), 8);
    EXPECT_EQ(out[1], -5);
}

}  // namespace

// A name GBK cannot hold is refused with the name shown readably in the GBK text, each
// character it cannot hold as its code point.
TEST(LocalNames, NamesGbkCannotHoldAreShownReadably) {
    // Bytes that form a character are shown as one code point: F0 9F 99 82 becomes U+1F642. Bytes
    // that form none are shown one by one, as with FF or the first two bytes of a cut character.
    // The literal after \xFF is split because the b of byte would be read as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xF0\x9F\x99\x82.txt", "a<U+1F642>.txt"},
        {"报告\xED\x95\x9C", platform::gbk("报告") + "<U+D55C>"},
        {"bad\xFF"
         "byte",
         "bad<FF>byte"},
        {"cut\xE6\x8A", "cut<E6><8A>"},
    };
    for (const auto& [native, shown] : cases) {
        EXPECT_EQ(transfer::path_text(native), shown) << shown;
        try {
            // The code passed in is the code thrown, so the caller decides which step the failure
            // belongs to.
            transfer::wire_name_or_throw(native, 3);
            ADD_FAILURE() << shown;
        } catch (const wsclient::QZException& e) {
            EXPECT_EQ(e.code, 3);
            EXPECT_EQ(e.text, platform::gbk("文件名含有无法转换为GBK的字符: ") + shown);
        }
    }
    EXPECT_EQ(transfer::wire_name_or_throw("报告.doc", 3), platform::gbk("报告.doc"));
}
