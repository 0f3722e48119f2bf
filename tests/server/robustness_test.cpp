// Hostile and broken clients: the server drops them and keeps serving everybody else.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server/store/database.h"

namespace {

using qztest::Peer;
using servertest::RawClient;

// Builds the 16 raw bytes of a frame header, valid by default except that the caller picks the
// body length. The length is only announced, never checked against what the caller appends, so
// header(8) + "123" promises eight bytes and delivers three. hlen changes just the field in the
// header, as the result is 16 bytes whatever it says, and magic must hold at least four characters
// because exactly four are copied.
std::string header(uint32_t body_length, const char* magic = "QZMR", uint8_t version = 1,
                   uint8_t hlen = 16) {
    wsclient::FrameHeader h;
    std::memcpy(h.magic, magic, 4);
    h.version = version;
    h.header_length = hlen;
    h.body_length = body_length;
    uint8_t raw[16];
    wsclient::encode_header(h, raw);
    return std::string(reinterpret_cast<char*>(raw), 16);
}

// A well-behaved client still logs in and polls.
void expect_serving(const Peer& p) {
    // The ASSERT macros return from this helper only, so a failure here marks the test as failed
    // but the calling test runs on.
    RawClient cl(p);
    ASSERT_TRUE(cl.handshake());
    auto r = cl.login(p.account("sunqi"));
    ASSERT_EQ(r.status, 2);
    cl.poll(p.account("sunqi").division, r.user_id);
    EXPECT_EQ(cl.in().int32(), 0);
}

void expect_serving_if_work(const Peer& p, const std::string& role) {
    if (role == "work") {
        expect_serving(p);
    }
}

// All tests of the suite abuse one server process, so damage done by an earlier test can surface
// in a later one. The static pointer owns the Peer once release() has taken it from its
// unique_ptr, and TearDownTestSuite must delete it.
class Hostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = Peer::start().release(); }
    static void TearDownTestSuite() {
        // The result of stop() is part of the check: after all the broken input the server must
        // still end with 0.
        EXPECT_EQ(peer->stop(), 0);
        delete peer;
    }
    static Peer* peer;
};
Peer* Hostile::peer = nullptr;

// Each case goes out as the first bytes of a new connection. The wrong magic and wrong version
// cases carry a matching eight-byte body, so that one field is the only thing wrong with them.
// Lengths 4 and 9 lie on both sides of those eight bytes.
TEST_F(Hostile, BrokenOpeningsAreDropped) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"garbage", std::string(64, '\x7f')},
        {"wrong magic", header(8, "QZMX") + "12345678"},
        {"wrong version", header(8, "QZMR", 2) + "12345678"},
        {"huge body", header(0xFFFFFFFE)},
        {"abort marker", header(0xFFFFFFFF)},
        {"handshake too short", header(4) + "1234"},
        {"handshake too long", header(9) + "123456789"},
        {"truncated header", header(8).substr(0, 7)},
        {"truncated body", header(8) + "123"},
    };
    for (const auto& c : cases) {
        RawClient cl(*peer);
        ASSERT_TRUE(cl.send_raw(c.bytes));
        // This is a prefix test on the label, so the wording of a case decides how it runs. A
        // truncated case needs its sending side shut, since the server cannot otherwise tell
        // missing bytes from late ones. Only the write half is closed, which leaves the read half
        // for closed_by_server() to watch.
        if (std::string(c.what).rfind("truncated", 0) == 0) {
            ::shutdown(cl.fd(), SHUT_WR);  // the client goes away mid-frame
        }
        EXPECT_TRUE(cl.closed_by_server()) << c.what;
    }
    expect_serving(*peer);
}

// Here the handshake and the framing are correct, so what has to be rejected is the request inside
// the frame.
TEST_F(Hostile, BrokenRequestsAfterTheHandshakeAreDropped) {
    const auto& a = peer->account("zhangsan");
    // The byte strings are given with their length because they contain zeros, where a plain C
    // string would end. In the login cases a big-endian string length follows the first six bytes:
    // ff ff ff ff reads as -1, 7f ff ff ff as 2147483647, and 00 00 00 20 as 32 although only the
    // five bytes of "short" come after it.
    struct Case {
        const char* what;
        std::string body;  // sent as one frame after the handshake
    } cases[] = {
        {"unknown code", std::string("\x00\x09\x99\x99", 4)},
        {"login with negative length", std::string("\x00\x00\x00\x01\x00\x01\xff\xff\xff\xff", 10)},
        {"login with huge length", std::string("\x00\x00\x00\x01\x00\x01\x7f\xff\xff\xff", 10)},
        {"login cut short", std::string("\x00\x00\x00\x01\x00\x01\x00\x00\x00\x20", 10) + "short"},
        {"list with a string length beyond the frame",
         std::string("\x00\x04\x00\x01\x7f\xff\xff\xff", 8)},  // poll before login, huge string
        {"unknown session sub-command", std::string("\x00\x00\x00\x01\x12\x34", 6)},
    };
    for (const auto& c : cases) {
        RawClient cl(*peer);
        ASSERT_TRUE(cl.handshake());
        // raw() puts the bytes in unchanged and send() frames them, so the frame length is right
        // and only its content is broken.
        qzserver::Reply r;
        r.raw(c.body);
        cl.send(r);
        // A length of 32 is plausible in itself, so nothing but the end of the stream shows that
        // the other 27 bytes will not come.
        if (std::string(c.what) == "login cut short") ::shutdown(cl.fd(), SHUT_WR);
        EXPECT_TRUE(cl.closed_by_server()) << c.what;
    }
    // A logged-in client that sends a poll with a string length far beyond any limit.
    RawClient cl(*peer);
    ASSERT_TRUE(cl.handshake());
    ASSERT_EQ(cl.login(a).status, 2);
    // 0x40001 gives the same four bytes, 00 04 00 01, as the list case in the table. After a login
    // the request can no longer be refused for lacking one, which leaves the string length as the
    // reason.
    cl.send(qzserver::Reply().int32(0x40001).int32(0x7ffffff0));
    EXPECT_TRUE(cl.closed_by_server());
    expect_serving(*peer);
}

TEST_F(Hostile, SilentAndHalfFinishedClientsHoldUpNobody) {
    // Connections that never finish what they start, all open at once.
    std::vector<std::unique_ptr<RawClient>> stuck;
    // The remainder of i picks the kind of client. Seven connect and say nothing, seven stop after
    // 10 of the 16 header bytes, and six finish the handshake and then send 7 bytes of a body
    // announced as 100.
    for (int i = 0; i < 20; ++i) {
        auto cl = std::make_unique<RawClient>(*peer);
        if (i % 3 == 1) cl->send_raw(header(8).substr(0, 10));
        if (i % 3 == 2) {
            cl->handshake();
            cl->send_raw(header(100) + "partial");
        }
        // The vector keeps the sockets open while expect_serving() runs. Were the clients
        // destroyed in the loop, the server would see them leave and the test would prove nothing
        // about waiting.
        stuck.push_back(std::move(cl));
    }
    expect_serving(*peer);
    // A client that vanishes in the middle of a chat message leaves the server whole too.
    {
        RawClient cl(*peer);
        ASSERT_TRUE(cl.handshake());
        ASSERT_EQ(cl.login(peer->account("zhangsan")).status, 2);
        // The exchange stops after a count of 1 and one string. The end of the block then destroys
        // the client, before the next expect_serving() begins.
        cl.send(qzserver::Reply().int32(0x50001));
        cl.send(qzserver::Reply().int32(1).string("110101"));
    }
    expect_serving(*peer);
}

// A frame whose bytes drip in ends once its time from the first byte is over, however
// often a byte comes: on every role, before and after the handshake.
TEST(Slowloris, AFrameThatDripsInEndsAtItsDeadline) {
    auto be32 = [](int32_t v) { return qzserver::Reply().int32(v).body(); };
    enum Before { nothing, handshake, upload };
    struct Case {
        const char* role;
        Before before;
        std::string frame;
    } cases[] = {
        {"work", nothing, header(8) + "12345678"},
        {"work", handshake, header(100) + std::string(100, 'x')},
        // The data frame of an upload, which the store reads itself.
        {"work", upload, header(60) + std::string(60, 'x')},
        {"sync", nothing, header(8) + "12345678"},
        // A packet of the group stream: its length, then its bytes.
        {"group", nothing, be32(60) + be32(1) + std::string(56, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.before));
        qztest::PeerOptions o;
        o.role = c.role;
        o.server_id = std::string(c.role) == "group" ? 100 : 1;
        o.run_args = {"--frame-seconds", "1"};
        auto p = Peer::start(o);
        RawClient cl(*p);
        if (c.before != nothing) {
            ASSERT_TRUE(cl.handshake());
        }
        if (c.before == upload) {
            ASSERT_EQ(cl.login(p->account("lisi")).status, 2);
            cl.send(qzserver::Reply().int32(0x20001).string("a").int32(60).raw(
                qzserver::md5_hex(std::string(60, 'x'))));
            ASSERT_EQ(cl.in().int32(), 0x20002);
            cl.in().int32();
            int32_t id = cl.in().int32();
            cl.in().int32();
            cl.send(qzserver::Reply().int32(0x20003).int32(id).int32(0).int32(60));
        }
        // One byte every 100 ms: each receive is quick, the frame never ends.
        const auto start = std::chrono::steady_clock::now();
        bool ended = false;
        for (size_t i = 0; i < c.frame.size() && !ended; ++i) {
            if (!cl.send_raw(c.frame.substr(i, 1))) break;
            pollfd w{cl.fd(), POLLIN, 0};
            if (::poll(&w, 1, 100) > 0) {
                char b;
                ended = ::recv(cl.fd(), &b, 1, MSG_DONTWAIT) <= 0;
            }
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(ended) << "still open after " << took << " s";
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        expect_serving_if_work(*p, c.role);
    }
}

// This test starts a server of its own, because stopping the shared one would take it away from
// the Hostile tests. One connection has not even shaken hands and the other is logged in, so the
// shutdown meets both states.
TEST(Shutdown, SigtermEndsTheServerCleanlyWithConnectionsOpen) {
    auto p = Peer::start();
    RawClient idle(*p);
    RawClient in_session(*p);
    ASSERT_TRUE(in_session.handshake());
    ASSERT_EQ(in_session.login(p->account("zhangsan")).status, 2);
    EXPECT_EQ(p->stop(), 0);
    EXPECT_TRUE(in_session.closed_by_server());
}

// The group role reads a raw stream: a length that announces more than any key or session
// text, or a request that never ends, ends the connection instead of being read and kept.
TEST(HostileGroup, OverlongTextsAndEndlessRequestsEndTheConnection) {
    qztest::PeerOptions o;
    o.role = "group";
    o.server_id = 100;
    auto p = Peer::start(o);
    // Reply is used here just to lay out an int32 as four bytes. body() returns them without a
    // frame header, which the group stream does not use.
    auto be32 = [](int32_t v) { return qzserver::Reply().int32(v).body(); };
    // Each opening is well formed up to one length of 0x7fffffff, and each case places that length
    // one field further on or in another command. The 75 in the last case is the size of the key
    // that follows it: 4 bytes of length, 3 of exponent, 4 of length and 64 of modulus.
    struct Case {
        const char* what;
        std::string opening;
    } cases[] = {
        {"key exponent", be32(1) + be32(0x80001) + be32(64) + be32(0x7fffffff)},
        {"key modulus", be32(1) + be32(0x80001) + be32(64) + be32(3) +
                            std::string("\x01\x00\x01", 3) + be32(0x7fffffff)},
        {"session text", be32(1) + be32(0x80002) + be32(0x7fffffff)},
        // A well-formed key, then a signed body whose wrapped key never ends.
        {"signed body", be32(1) + be32(0x80001) + be32(75) + be32(3) +
                            std::string("\x01\x00\x01", 3) + be32(64) + std::string(64, '\xc5') +
                            be32(0) + be32(0x7fffffff)},
    };
    // The stream travels in packets of at most 8192 bytes, each after its length.
    auto packet = [&](const std::string& bytes) {
        return be32(static_cast<int32_t>(bytes.size())) + bytes;
    };
    // A packet takes 8004 bytes with its length, so the loop stops after 132 of them, at 1056528
    // bytes. The chunk ends on a packet boundary and can be sent repeatedly without breaking the
    // packet stream.
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += packet(std::string(8000, 'x'));
    for (const auto& c : cases) {
        RawClient cl(*p);
        ASSERT_TRUE(cl.send_raw(packet(c.opening))) << c.what;
        bool all_taken = true;
        // The first sends may succeed even after the server has closed, because the socket buffers
        // take them in. Up to 64 chunks, about 67 MB, are offered so that a closed connection must
        // show as a failed send.
        for (int i = 0; i < 64 && all_taken; ++i) all_taken = cl.send_raw(chunk);
        EXPECT_FALSE(all_taken) << c.what;
    }
}

// A client that goes away in the middle of a folder download leaves no file of the folder
// open in the server.
TEST(HostileFolder, DownloadsCutShortCloseTheFilesTheyOpened) {
    auto p = Peer::start();
    {
        // The row and the files are written directly into the store, without an upload. The
        // directory must carry the row's id, 9, as its name. The block closes the database before
        // the download begins.
        auto db = qztest::open_store(*p);
        db->execute(
            "insert into SYS_UPFILE (id, filename, filesize, type, md5sum) values"
            " (9, 'box', 4, 1, 'token')");
        std::filesystem::create_directories(p->data() / "files" / "9");
        for (const char* f : {"a", "b", "c"}) std::ofstream(p->data() / "files" / "9" / f) << "xy";
    }
    // Files only: the server's connections to a database server come and go as it likes.
    auto open_files = [&] {
        // On Linux each entry of this directory is a symbolic link naming what the descriptor
        // refers to. With the error_code, a descriptor that closes between listing and reading
        // yields an empty path instead of an exception; it is still counted, which the repeated
        // counting at the end evens out.
        auto dir = std::filesystem::path("/proc") / std::to_string(p->pid()) / "fd";
        long n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
        return n;
    };
    // The session has to outlive the rounds, as every download connection attaches with its
    // halves.
    RawClient session(*p);
    ASSERT_TRUE(session.handshake());
    ASSERT_EQ(session.login(p->account("zhangsan")).status, 2);
    auto int32 = [](int32_t v) { return qzserver::Reply().int32(v); };

    // Taken after the login, so that files the server opened for the session belong to the
    // baseline.
    const auto before = open_files();
    // Ten rounds make a leak add up: one file left open per round would raise the count by ten.
    for (int round = 0; round < 10; ++round) {
        RawClient cl(*p);
        ASSERT_TRUE(cl.handshake());
        ASSERT_EQ(cl.attach(session.halves()), 2);
        auto& in = cl.in();
        cl.send(qzserver::Reply().int32(0x23002).int32(9));
        ASSERT_EQ(in.int32(), 33);
        in.int32();  // block size
        cl.send(int32(1));
        ASSERT_EQ(in.int32(), 35);
        // Names and sizes are read and thrown away, but they must be read in full, or the next
        // status would be taken from the middle of an entry. The two int32 reads skip eight bytes.
        in.string(64);
        in.string(64);
        in.int32();
        in.int32();
        cl.send(int32(2));
        ASSERT_EQ(in.int32(), 40);
        ASSERT_EQ(in.int32(), 5);
        // The 0 and the 3 fit the folder made above, which has no subdirectories and three files.
        ASSERT_EQ(in.int32(), 0);
        ASSERT_EQ(in.int32(), 3);
        for (int i = 0; i < 3; ++i) {
            in.string(64);
            in.string(64);
            in.int32();
            in.int32();
        }
        cl.send(int32(4));
        ASSERT_EQ(in.int32(), 41);
        ASSERT_EQ(in.int32(), 2);
        in.string(64);
        in.string(64);
        in.int32();
        in.int32();
        // Two bytes suffice, as each file of the folder holds just "xy".
        char content[2];
        in.bytes(content, 2);
        // Confirms the first file and goes: the server is opening the next one.
        cl.send(int32(42));
    }
    // The server notices the lost connections in its own time, so the count is polled for about
    // two seconds. The loop itself never fails; the comparison after it decides.
    for (int i = 0; i < 100 && open_files() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open_files(), before);
}

// Folder uploads in raw frames: what a correct client never sends is refused with the
// status that names it, and leaves neither a row nor a half-received tree behind.
class FolderExchange : public ::testing::Test {
  protected:
    using Entry = std::pair<std::string, std::string>;  // relative path, contents

    static void SetUpTestSuite() {
        peer = Peer::start().release();
        // One login serves the whole suite. It must stay open because attached() joins each new
        // connection to it through halves().
        session = new RawClient(*peer);
        ASSERT_TRUE(session->handshake());
        ASSERT_EQ(session->login(peer->account("zhangsan")).status, 2);
    }
    static void TearDownTestSuite() {
        delete session;
        EXPECT_EQ(peer->stop(), 0);
        delete peer;
    }

    // Big-endian, highest byte first: 2 becomes seven zero bytes and 02, and -1 becomes eight ff
    // bytes. The cast to unsigned keeps the sign out of the shift.
    static std::string be64(int64_t v) {
        std::string b(8, '\0');
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
        return b;
    }
    static qzserver::Reply entry(const std::string& path, int64_t size) {
        return qzserver::Reply().string(path).string("p").raw(be64(size));
    }

    std::unique_ptr<RawClient> attached() {
        // EXPECT is used because ASSERT contains a bare return and does not compile in a function
        // that returns a value.
        auto cl = std::make_unique<RawClient>(*peer);
        EXPECT_TRUE(cl->handshake());
        EXPECT_EQ(cl->attach(session->halves()), 2);
        return cl;
    }
    // Steps up to the server's answer to the folder's description.
    static int32_t describe(RawClient& cl, int64_t total) {
        // The answer is 19 when the folder is accepted and 18 when its total size is refused. Only
        // after a 19 may send_listing() follow.
        cl.send(qzserver::Reply().int32(0x23001));
        EXPECT_EQ(cl.in().int32(), 20);
        EXPECT_GT(cl.in().int32(), 64);  // block size
        cl.send(qzserver::Reply().string("box").string("p").raw(be64(total)));
        return cl.in().int32();
    }
    static void send_listing(RawClient& cl, const std::vector<std::string>& dirs,
                             const std::vector<std::pair<std::string, int64_t>>& files) {
        // Directories and files go in one frame, each group after its count. Nothing is read here
        // because a good listing gets no answer; a bad one is answered with 45, which the caller
        // has to read.
        qzserver::Reply r;
        r.int32(static_cast<int32_t>(dirs.size()));
        for (const auto& d : dirs) r.string(d);
        r.int32(static_cast<int32_t>(files.size()));
        for (const auto& [path, size] : files) r.string(path).string("p").raw(be64(size));
        cl.send(r);
    }
    // Sends one file; the server's first answer to it.
    static int32_t send_file(RawClient& cl, const Entry& f) {
        // The contents are sent before any answer is read, so they travel even when the file is
        // refused. An empty file has no contents frame. On 29 the caller still has to read a
        // second status, 31.
        cl.send(qzserver::Reply().int32(2));
        cl.send(entry(f.first, static_cast<int64_t>(f.second.size())));
        if (!f.second.empty()) cl.send(qzserver::Reply().raw(f.second));
        return cl.in().int32();
    }
    static long stored_rows() {
        return static_cast<long>(
            qztest::work_db_rows(peer->data(), "select id from SYS_UPFILE").size());
    }
    static bool incoming_left() {
        // Only direct children of the files directory are looked at, where a name starting with
        // .incoming- marks a tree that has not been completed.
        for (const auto& e : std::filesystem::directory_iterator(peer->data() / "files"))
            if (e.path().filename().string().starts_with(".incoming-")) return true;
        return false;
    }

    static Peer* peer;
    static RawClient* session;
};
Peer* FolderExchange::peer = nullptr;
RawClient* FolderExchange::session = nullptr;

TEST_F(FolderExchange, AWholeFolderIsStoredAndTheConnectionGoesOn) {
    auto cl = attached();
    // The second round on the same connection shows that a finished upload leaves the stream
    // exactly where the next request can start.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(describe(*cl, 2), 19);
        // The file sizes, 2 and 0, add up to the described total of 2. Parents are listed before
        // their children, and "empty" holds no file, so it can only come from the listing.
        send_listing(*cl, {"sub", "sub/deeper", "empty"}, {{"sub/deeper/a", 2}, {"b", 0}});
        for (const Entry& f : {Entry{"sub/deeper/a", "xy"}, Entry{"b", ""}}) {
            ASSERT_EQ(send_file(*cl, f), 29) << f.first;
            ASSERT_EQ(cl->in().int32(), 31) << f.first;
        }
        cl->send(qzserver::Reply().int32(4));
        ASSERT_EQ(cl->in().int32(), 27);
        const int32_t id = cl->in().int32();
        auto rows = qztest::work_db_rows(
            peer->data(),
            "select filename, filesize, type from SYS_UPFILE where id = " + std::to_string(id));
        ASSERT_EQ(rows.size(), 1u);
        // The stored size is the folder's total, and type 1 is the same value the hand-made folder
        // row in the download test carries.
        EXPECT_EQ(rows[0], (std::vector<std::string>{"box", "2", "1"}));
        const auto root = peer->data() / "files" / std::to_string(id);
        std::ifstream a(root / "sub" / "deeper" / "a");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "xy");
        EXPECT_EQ(std::filesystem::file_size(root / "b"), 0u);
        EXPECT_TRUE(std::filesystem::is_directory(root / "empty"));
    }
    EXPECT_FALSE(incoming_left());
}

// After two refusals the same connection accepts a folder of size zero. The row count then rises
// by exactly one, so the refused ones stored nothing.
TEST_F(FolderExchange, TooLargeAFolderIsRefusedAndTheConnectionGoesOn) {
    auto cl = attached();
    const long before = stored_rows();
    EXPECT_EQ(describe(*cl, INT64_MAX), 18);
    EXPECT_EQ(describe(*cl, -1), 18);
    ASSERT_EQ(describe(*cl, 0), 19);
    send_listing(*cl, {}, {});
    cl->send(qzserver::Reply().int32(4));
    EXPECT_EQ(cl->in().int32(), 27);
    EXPECT_EQ(stored_rows(), before + 1);
    EXPECT_FALSE(incoming_left());
}

TEST_F(FolderExchange, BrokenListingsAndFilesEndTheConnection) {
    struct Case {
        const char* what;
        std::vector<std::string> dirs;
        std::vector<std::pair<std::string, int64_t>> listed;
        std::vector<Entry> sent;
        // The expected status also steers the case: with 45 the answer is read straight after the
        // listing and no file is sent.
        int32_t refusal;
    } cases[] = {
        {"directory climbing out", {"a/../.."}, {}, {}, 45},
        {"absolute directory", {"/tmp/x"}, {}, {}, 45},
        {"file with an empty name part", {}, {{"a//b", 1}}, {}, 45},
        {"negative size", {}, {{"a", -1}}, {}, 45},
        {"file that was not listed", {}, {{"a", 1}}, {{"b", "x"}}, 48},
        {"file of another size than listed", {}, {{"a", 1}}, {{"a", "xy"}}, 48},
        {"listed file never sent", {}, {{"a", 1}, {"b", 1}}, {{"a", "x"}}, 28},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, since the suite shares one database and other tests add rows
        // to it.
        const long before = stored_rows();
        auto cl = attached();
        ASSERT_EQ(describe(*cl, 3), 19) << c.what;
        send_listing(*cl, c.dirs, c.listed);
        int32_t heard = 0;
        if (c.refusal != 45) {
            for (const auto& f : c.sent) {
                heard = send_file(*cl, f);
                // A refused file ends the sending, and its status stays in heard. In the last case
                // file "a" is taken with 29 and 31, so the loop runs out, the closing 4 is sent
                // with "b" still missing, and 28 comes back.
                if (heard != 29) break;
                ASSERT_EQ(cl->in().int32(), 31) << c.what;
            }
            if (heard == 29 || c.sent.empty()) {
                cl->send(qzserver::Reply().int32(4));
                heard = cl->in().int32();
            }
        } else {
            heard = cl->in().int32();
        }
        EXPECT_EQ(heard, c.refusal) << c.what;
        EXPECT_TRUE(cl->closed_by_server()) << c.what;
        EXPECT_EQ(stored_rows(), before) << c.what;
        EXPECT_FALSE(incoming_left()) << c.what;
    }
}

// Asking twice on one connection shows that 34, unlike the refusals of broken uploads, does not
// end it.
TEST_F(FolderExchange, UnknownFoldersAreNotOffered) {
    auto cl = attached();
    for (int32_t id : {424242, -1}) {
        cl->send(qzserver::Reply().int32(0x23002).int32(id));
        EXPECT_EQ(cl->in().int32(), 34) << id;
    }
}

}  // namespace
