// Folder transfers against a server played by the test, local path helpers, and deletes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/text.h"
#include "transfer/deletes.h"
#include "transfer/folders.h"
#include "transfer_env.h"
#include "wsclient/frame.h"

using namespace transfer;
using namespace tt;
using platform::gbk;
using wsclient::FrameStream;

namespace {

// A folder as the played server keeps it: directories and files by relative path.
struct Tree {
    std::string name;
    int64_t total = 0;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> listed_files;  // as described before the contents
    // The second string sent with the folder's name and with each listed file, in order of
    // arrival: index 0 is the folder's, index 1 the first file's.
    std::vector<std::string> placeholders;
};

// Plays the receiving side of a folder upload and notes in t what arrives: the folder's name and
// total, the lists of directories and files, then the files one by one. The script's thread fills
// t, so a test reads it only after joining the server.
ScriptedPeer::Script folder_upload_server(std::shared_ptr<Tree> t, int32_t block) {
    return attached([=](Conn& c) {
        try {
            auto first = c.frame();
            if (!first || peer::int_at(*first, 0) != 0x23001) return;
            c.send(Body{}.i32(20));
            c.send(Body{}.i32(block));
            // The code 20 and the block size went out as plain frames; from here both sides pack
            // their values into a stream with frames of that size, so the stream can't be made
            // earlier.
            FrameStream s(c.fd, block);
            s.next_frame();
            t->name = s.read_string();
            t->placeholders.push_back(s.read_string());
            t->total = s.read_int64();
            s.write_int32(19);
            s.flush();
            s.next_frame();
            // A count comes before its entries, and a count of 0 skips the loop, as for an empty
            // folder.
            for (int32_t n = s.read_int32(); n > 0; --n) t->dirs.push_back(s.read_string());
            for (int32_t n = s.read_int32(); n > 0; --n) {
                t->listed_files.push_back(s.read_string());
                t->placeholders.push_back(s.read_string());
                // Read only to keep the stream in step; the size is sent again with the file
                // itself, and that one is used.
                s.read_int64();
            }
            std::vector<uint8_t> buf(static_cast<size_t>(block));
            for (;;) {
                s.next_frame();
                int32_t kind = s.read_int32();
                // A 4 ends the files; another number means that a file's description follows in
                // the next frame.
                if (kind == 4) break;
                s.next_frame();
                std::string path = s.read_string();
                s.read_string();
                int64_t size = s.read_int64();
                std::string content;
                // Content travels in raw frames beside the stream and is counted up to the size
                // announced. With a block of 1000, 2500 bytes need at least three frames; a file
                // of size 0 has none, and waiting for one would hang both sides.
                while (static_cast<int64_t>(content.size()) < size) {
                    int n = wsclient::recv_frame(c.fd, buf.data(), static_cast<uint32_t>(block));
                    if (n <= 0) return;
                    content.append(buf.begin(), buf.begin() + n);
                }
                t->files.emplace_back(path, content);
                // Two answers close a file, 29 and 31, each in a frame of its own.
                s.write_int32(29);
                s.flush();
                s.write_int32(31);
                s.flush();
            }
            s.write_int32(27);
            // The number the server gives the stored folder; upload_folder must return it.
            s.write_int32(777);
            s.flush();
        } catch (const wsclient::QZException&) {
        }
    });
}

struct Served {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;
    int64_t total = -1;  // -1: the sum of the files
    // Adds one byte to each content frame, so that a file gets more than its announced size.
    bool long_frame = false;
    int32_t block = 1000;
};

// Serves a folder download; steps tells how far the client came.
ScriptedPeer::Script folder_download_server(Served sv, std::shared_ptr<int> steps) {
    // steps is 1 once the folder's description is sent, 2 when the client has asked for the lists,
    // 3 when it has asked for the contents, and 4 when the last file is acknowledged. A client
    // that gives up leaves the number where it was.
    return attached([=](Conn& c) {
        try {
            auto first = c.frame();
            if (!first || peer::int_at(*first, 0) != 0x23002) return;
            c.send(Body{}.i32(33));
            c.send(Body{}.i32(sv.block));
            auto info = c.frame();
            if (!info || peer::int_at(*info, 0) != 1) return;
            c.send(Body{}.i32(35));
            FrameStream s(c.fd, sv.block);
            int64_t total = 0;
            for (auto& f : sv.files) total += static_cast<int64_t>(f.second.size());
            s.write_string("name");
            s.write_string("x");
            // A total set by the test is sent instead of the sum, so a huge folder can be
            // announced without having its files.
            s.write_int64(sv.total >= 0 ? sv.total : total);
            s.flush();
            *steps = 1;
            s.next_frame();
            if (s.read_int32() != 2) return;
            *steps = 2;
            // The 40 goes alone in its frame; the 5 and both lists start a new one.
            s.write_int32(40);
            s.flush();
            s.write_int32(5);
            s.write_int32(static_cast<int32_t>(sv.dirs.size()));
            for (auto& d : sv.dirs) s.write_string(d);
            s.write_int32(static_cast<int32_t>(sv.files.size()));
            for (auto& f : sv.files) {
                s.write_string(f.first);
                s.write_string("");
                s.write_int64(static_cast<int64_t>(f.second.size()));
            }
            s.flush();
            s.next_frame();
            if (s.read_int32() != 4) return;
            *steps = 3;
            s.write_int32(41);
            s.flush();
            // The client has to read on after a 1 until a 2 brings a file or a 4 ends the
            // download.
            s.write_int32(1);  // nothing yet
            s.flush();
            for (auto& f : sv.files) {
                s.write_int32(2);
                s.flush();
                s.write_string(f.first);
                s.write_string("");
                s.write_int64(static_cast<int64_t>(f.second.size()));
                s.flush();
                size_t at = 0;
                // An empty file sends no content frame, yet the client must still acknowledge it
                // below.
                while (at < f.second.size()) {
                    size_t n =
                        std::min<size_t>(static_cast<size_t>(sv.block), f.second.size() - at);
                    std::string piece = f.second.substr(at, n);
                    // "abc", announced as 3 bytes, goes out as the 4 bytes abcZ.
                    if (sv.long_frame) piece += 'Z';
                    wsclient::send_frame(c.fd, piece.data(), static_cast<uint32_t>(piece.size()));
                    at += n;
                }
                s.next_frame();
                // The next file is sent only after the client's 42 for this one, so a client that
                // fails inside a file never sees the following one.
                if (s.read_int32() != 42) return;
            }
            s.write_int32(4);
            s.flush();
            *steps = 4;
        } catch (const wsclient::QZException&) {
        }
    });
}

class FoldersTest : public testsupport::ClientEnv {
  protected:
    // Holds the edge cases next to plain files: a folder with nothing in it and a file of 0 bytes.
    // The contents come to 3 + 2500 + 1000 = 3503 bytes. The same size and seed give random_bytes
    // the same result, so tests make the expected content again instead of keeping it.
    void make_tree(const std::string& root) {
        namespace fs = std::filesystem;
        fs::create_directories(root + "/empty");
        fs::create_directories(root + "/a/b");
        write_file(root + "/top.txt", "top");
        write_file(root + "/a/one.bin", random_bytes(2500, 3));
        write_file(root + "/a/b/deep.bin", random_bytes(1000, 4));
        write_file(root + "/a/b/zero", "");
    }
};

TEST_F(FoldersTest, UploadDescribesAndSendsTheTree) {
    std::string root = dir + "/docs";
    make_tree(root);
    auto t = std::make_shared<Tree>();
    ScriptedPeer server({folder_upload_server(t, 1000)});
    auto c = connect_to(server.port());
    Recorder r;
    // The slash at the end must not make the folder's name empty: the server has to receive
    // "docs".
    EXPECT_EQ(upload_folder(c.get(), root + "/", Recorder::callback, r.user()), 777);
    c.reset();
    server.join();
    EXPECT_EQ(t->name, "docs");
    EXPECT_EQ(t->total, 3 + 2500 + 1000);
    std::sort(t->dirs.begin(), t->dirs.end());
    EXPECT_EQ(t->dirs, (std::vector<std::string>{"a", "a/b", "empty"}));
    std::map<std::string, std::string> got(t->files.begin(), t->files.end());
    // Checked before the lookups, because got[...] adds a path that is missing with empty content
    // and would so hide the loss of a/b/zero.
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(got["a/b/deep.bin"], random_bytes(1000, 4));
    EXPECT_EQ(got["a/one.bin"], random_bytes(2500, 3));
    EXPECT_EQ(got["a/b/zero"], "");
    EXPECT_EQ(got["top.txt"], "top");
    // The two strings are fixed: the first goes with the folder, the second with a file.
    EXPECT_EQ(t->placeholders[0], "12345678901234567890123456789012");
    EXPECT_EQ(t->placeholders[1], "12341234123412341234132412341234");
    // A directory is listed before what is inside it.
    auto pos = [&](const std::string& d) {
        return std::find(t->dirs.begin(), t->dirs.end(), d) - t->dirs.begin();
    };
    EXPECT_LT(pos("a"), pos("a/b"));
    EXPECT_EQ(r.calls.front().amount, 102);
    // The empty folder of the next test comes to 2 units, so 100 of these go with the content.
    EXPECT_EQ(r.units(), 102);
    EXPECT_FALSE(r.calls.back().has_text);
}

TEST_F(FoldersTest, EmptyFolderUploadsWithNoFiles) {
    std::filesystem::create_directory(dir + "/nothing");
    auto t = std::make_shared<Tree>();
    ScriptedPeer server({folder_upload_server(t, 1000)});
    auto c = connect_to(server.port());
    Recorder r;
    // With no files the server gets two counts of 0 and then the 4 that ends the contents; the
    // folder is still stored and its number returned.
    EXPECT_EQ(upload_folder(c.get(), dir + "/nothing", Recorder::callback, r.user()), 777);
    c.reset();
    server.join();
    EXPECT_TRUE(t->dirs.empty());
    EXPECT_TRUE(t->files.empty());
    EXPECT_EQ(t->total, 0);
    EXPECT_EQ(r.units(), 2);

    // A stop asked for once the server has stored the folder cannot unstore it.
    ScriptedPeer again({folder_upload_server(std::make_shared<Tree>(), 1000)});
    c = connect_to(again.port());
    Recorder late;
    late.stop_at = 2;  // begin, "请求上传完成...", the last advance
    EXPECT_EQ(upload_folder(c.get(), dir + "/nothing", Recorder::callback, late.user()), 777);
    c.reset();
    again.join();
    // Makes sure that the stop fell on an advance before the end; without it the test could pass
    // with no stop asked for.
    EXPECT_EQ(late.calls.at(2).kind, 1);
}

TEST_F(FoldersTest, DownloadRecreatesTheTree) {
    Served sv;
    sv.dirs = {"a", "a/b", "empty"};
    sv.files = {{"top.txt", "top"},
                {"a/one.bin", random_bytes(2500)},
                {"a/b/deep.bin", "deep"},
                {"a/b/zero", ""}};
    auto steps = std::make_shared<int>(0);
    ScriptedPeer server({folder_download_server(sv, steps)});
    auto c = connect_to(server.port());
    Recorder r;
    EXPECT_EQ(download_folder(c.get(), 5, dir + "/", "docs", Recorder::callback, r.user()), 0);
    c.reset();
    server.join();
    EXPECT_EQ(*steps, 4);
    EXPECT_FALSE(r.calls.back().has_text);  // the end of a success has no text
    // The empty folder and the empty file must be there too, and nothing else, such as a temporary
    // file.
    EXPECT_EQ(listing(dir + "/docs"),
              (std::vector<std::string>{"a", "a/b", "a/b/deep.bin", "a/b/zero", "a/one.bin",
                                        "empty", "top.txt"}));
    for (auto& f : sv.files) EXPECT_EQ(read_file(dir + "/docs/" + f.first), f.second) << f.first;
}

TEST_F(FoldersTest, DownloadFailuresAtTheJobsLevel) {
    write_file(dir + "/marker", "");
    std::filesystem::create_directory(dir + "/taken");
    // Makes a Served with one thing changed, so that a row of the table shows just what is wrong
    // in it.
    auto with = [](auto set) {
        Served sv;
        set(sv);
        return sv;
    };
    auto none = [](Served&) {};
    struct Case {
        const char* what;
        std::string destination, name;
        Served sv;
        int code;
        // Tells when a fault must be noticed. At 1 the destination, the name or the space is
        // refused before the lists are asked for; at 2 a path in the lists is refused before any
        // content is; at 3 the content itself is wrong.
        int steps;  // how far the server got
    } cases[] = {
        {"relative destination", "relative/dir", "docs", with(none), 36, 1},
        {"existing folder", dir, "taken", with(none), 39, 1},
        {"not enough space", dir, "big", with([](Served& s) { s.total = int64_t{1} << 60; }), 38,
         1},
        {"name with a slash", dir, "a/b", with(none), 36, 1},
        {"directory outside", dir, "d1", with([](Served& s) { s.dirs = {"../x"}; }), 36, 2},
        {"absolute directory", dir, "d2", with([](Served& s) { s.dirs = {"/tmp/x"}; }), 36, 2},
        {"file outside", dir, "d3", with([](Served& s) {
             s.files = {{"../x", "evil"}};
         }),
         36, 2},
        {"file through a slash name", dir, "d4", with([](Served& s) {
             s.files = {{"a//b", "evil"}};
         }),
         36, 2},
        {"content frame too long", dir, "d5", with([](Served& s) {
             // The client fails at f, which comes as 4 bytes instead of 3. It doesn't send the 42,
             // so the server never begins with g.
             s.files = {{"f", "abc"}, {"g", "defg"}};
             s.long_frame = true;
         }),
         7, 3},
    };
    for (const Case& k : cases) {
        auto steps = std::make_shared<int>(0);
        ScriptedPeer server({folder_download_server(k.sv, steps)});
        auto c = connect_to(server.port());
        Recorder r;
        Progress p(Recorder::callback, r.user());
        // The throwing form is called because the code can be read from it; download_folder passes
        // a failure on as text to the callback.
        EXPECT_EQ(code_of([&] { download_folder_or_throw(c.get(), 5, k.destination, k.name, p); }),
                  k.code)
            << k.what;
        c.reset();
        server.join();
        EXPECT_EQ(*steps, k.steps) << k.what;
        // Seen from DIR/d1 or DIR/d3, ../x is DIR/x, so a path that got out would show up here.
        EXPECT_FALSE(std::filesystem::exists(dir + "/x")) << k.what;
        EXPECT_FALSE(std::filesystem::exists(dir + "/relative")) << k.what;
        EXPECT_FALSE(std::filesystem::exists("/tmp/x/evil")) << k.what;
    }
    EXPECT_TRUE(prompts.boxes().empty());
    // A stopped or failed folder download keeps what it had made, but a file that never
    // arrived is not left at its full size, looking whole.
    EXPECT_TRUE(std::filesystem::exists(dir + "/d5/f"));
    // g exists although its content was never sent, so the files are made before their contents
    // arrive; its size must be 0 and not the 4 bytes announced.
    EXPECT_EQ(std::filesystem::file_size(dir + "/d5/g"), 0u);
}

TEST_F(FoldersTest, ServiceTellsFailuresOnlyToTheCallback) {
    auto steps = std::make_shared<int>(0);
    ScriptedPeer server({folder_download_server(Served{}, steps)});
    auto c = connect_to(server.port());
    Recorder r;
    // The result is 0 even though the relative destination is refused. A caller learns of the
    // failure from the text of the last progress call, which a success leaves out.
    EXPECT_EQ(download_folder(c.get(), 5, "relative", "docs", Recorder::callback, r.user()), 0);
    EXPECT_TRUE(r.calls.back().has_text);
    EXPECT_EQ(r.calls.back().kind, 2);
    EXPECT_TRUE(prompts.boxes().empty());
    // Without a session there is no connection: that is shown, and both services fail.
    EXPECT_EQ(upload_folder(nullptr, dir, nullptr, 0), -1);
    EXPECT_EQ(download_folder(nullptr, 5, dir, "docs", nullptr, 0), -1);
    // One box for each of the two calls, also with no callback given.
    EXPECT_EQ(prompts.boxes().size(), 2u);
}

TEST_F(FoldersTest, PathKindAndSize) {
    make_tree(dir + "/t");
    EXPECT_EQ(is_folder(dir + "/t"), 1);
    EXPECT_EQ(is_folder(dir + "/t/top.txt"), 0);
    EXPECT_EQ(is_folder(dir + "/none"), -1);
    EXPECT_EQ(path_size(dir + "/t"), 3u + 2500 + 1000);
    EXPECT_EQ(path_size(dir + "/t/a/one.bin"), 2500u);
    // A missing path gives the largest value, since 0 is the size of an empty file or folder.
    EXPECT_EQ(path_size(dir + "/none"), UINT64_MAX);
    // A link back up the tree is not followed.
    std::filesystem::create_directory_symlink(dir + "/t", dir + "/t/a/loop");
    // Following the link would count the tree again or never end, so the sum has to stay at 3503.
    EXPECT_EQ(path_size(dir + "/t"), 3u + 2500 + 1000);

    // A tree that is there but cannot be walked says why; it does not name nothing.
    std::string deep = dir + "/deep";
    // Makes 257 levels below deep. The path grows by only 514 characters, far below the system's
    // limit, so it is the depth that path_size refuses.
    for (int i = 0; i <= 256; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    EXPECT_THROW(path_size(dir + "/deep"), wsclient::QZException);
    if (::geteuid() != 0) {  // the superuser reads every folder
        std::filesystem::create_directories(dir + "/shut/inner");
        ::chmod((dir + "/shut/inner").c_str(), 0);
        // The folder can't be read, and leaving it out would give a size that is too small. Its
        // mode is set back afterwards so that the test's folder can be removed.
        EXPECT_THROW(path_size(dir + "/shut"), wsclient::QZException);
        ::chmod((dir + "/shut/inner").c_str(), 0700);
    }
}

TEST_F(FoldersTest, RelativePathsFromAServer) {
    struct Case {
        std::string wire;
        bool ok;
    } cases[] = {{"a", true},       {"a/b/c", true},
                 {"", false},       {"/a", false},
                 {"a/../b", false}, {"..", false},
                 {"a/", false},     {"a//b", false},
                 {"./a", false},    {std::string("a\0b", 3), false}};
    // A path is refused and not tidied up: a//b and ./a fail although a file system would accept
    // them. Code 0 means that nothing was thrown.
    for (auto& k : cases)
        EXPECT_EQ(code_of([&] { checked_relative_path(k.wire); }) == 0, k.ok) << k.wire;
    // The result is the path in UTF-8, ready for the disk, with its slash still separating folder
    // and file.
    EXPECT_EQ(checked_relative_path(gbk("目录/文件")), "目录/文件");
}

// Serves one delete request; answer is the reply after the request has been read.
ScriptedPeer::Script delete_server(bool many, Body answer,
                                   std::shared_ptr<std::vector<int32_t>> ids) {
    // A single delete is one frame of 8 bytes, the code and the id. A delete of many sends its
    // code in one frame and the count with the ids in the next.
    return attached([=](Conn& c) {
        try {
            if (!many) {
                auto f = c.frame();
                if (!f || f->size() != 8 || peer::int_at(*f, 0) != 0x22001) return;
                // Noted before the answer, so a refused delete leaves its id in the list as well.
                ids->push_back(peer::int_at(*f, 4));
                return c.send(answer);
            }
            FrameStream s(c.fd, 4096);
            s.next_frame();
            if (s.read_int32() != 0x22003) return;
            s.next_frame();
            for (int32_t n = s.read_int32(); n > 0; --n) ids->push_back(s.read_int32());
            c.send(answer);
        } catch (const wsclient::QZException&) {
        }
    });
}

TEST_F(FoldersTest, DeleteOneAndMany) {
    auto ids = std::make_shared<std::vector<int32_t>>();
    {
        // Connections are served in the order of the scripts, so c, d and e have to be opened in
        // this order. They are declared after the server and so close before it goes at the end of
        // the block; ids is read after that.
        ScriptedPeer server(
            {delete_server(false, Body{}.i32(0x22002), ids),
             delete_server(false, Body{}.i32(0x22009).str(gbk("不是你的文件")), ids),
             delete_server(true, Body{}.i32(0x22002), ids)});
        Recorder r;
        auto c = connect_to(server.port());
        delete_file(c.get(), 17, Recorder::callback, r.user());
        EXPECT_TRUE(prompts.boxes().empty());
        ASSERT_EQ(r.calls.size(), 3u);
        EXPECT_EQ(r.calls[0].text, gbk("正在删除文件..."));
        EXPECT_EQ(r.calls[2].kind, 2);
        auto d = connect_to(server.port());
        // With no callback the refusal is still shown, with the server's own text in the box.
        delete_file(d.get(), 18, nullptr, 0);
        ASSERT_EQ(prompts.boxes().size(), 1u);
        EXPECT_EQ(prompts.boxes()[0].caption, gbk("删除文件失败"));
        EXPECT_EQ(prompts.boxes()[0].text, gbk("不是你的文件"));
        auto e = connect_to(server.port());
        int32_t many[] = {3, 4, 5};
        delete_files(e.get(), many, 3, nullptr, 0);
        // Still the one box from the refused delete: deleting many files with success shows
        // nothing.
        EXPECT_EQ(prompts.boxes().size(), 1u);
    }
    EXPECT_EQ(*ids, (std::vector<int32_t>{17, 18, 3, 4, 5}));
}

}  // namespace
