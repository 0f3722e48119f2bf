// The module host against a real work server, with real libraries the build signed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "codesign/publisher.h"
#include "codesign/signature.h"
#include "peers.h"
#include "platform/appdir.h"
#include "platform/stop_scope.h"
#include "shell/modules/module_host.h"
#include "shell/services.h"
#include "shell/session_start.h"
#include "shell_env.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

using namespace shelltest;
using platform::gbk;
using shell::service;
namespace fs = std::filesystem;

namespace {

// The fake libraries' codes, and their order matters: the quit test expects modules to end by
// ascending code, so alpha comes before noquit and noquit before gate. recurse must equal the CODE
// its library is built with, since its initDll runs that code. The host goes by the catalogue's
// code, as the library "marked" loads under several others.
constexpr int32_t alpha = 0x30000001, beta = 0x30000002, noquit = 0x30000003, gate = 0x30000004,
                  recurse = 0x30000006, resident = 0x30000007;

// A file that cannot be opened reads as an empty string, without an error. For a Stored entry
// empty bytes mean "nothing stored", so a test library that was not built would turn into that
// case.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// caller goes on. An existing file is replaced as a whole.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}
std::string test_module(const std::string& name) {
    return read_file(fs::path(QZ_TEST_MODULE_DIR) / (name + ".so"));
}
// Every file below folder that is no library, with its bytes.
std::map<std::string, std::string> files_but_libraries(const fs::path& folder) {
    // Keyed by relative path and sorted, so two snapshots of a folder compare with ==, and an
    // added, removed or changed file makes them differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() != ".so")
            out[fs::relative(e.path(), folder).string()] = read_file(e.path());
    return out;
}
// Flips one bit in the middle and keeps the length, so only a check over the content can notice
// it. The bytes must not be empty.
std::string tampered(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x20;
    return bytes;
}

// A library the server stores and lists in vw_funcs.
struct Stored {
    int32_t code;
    // The version the catalogue claims. A local library that reports a lower one is replaced by
    // the stored bytes: beta_v1 on disk against a listed 2 ends as beta_v2.
    int32_t ver;
    // Goes into the SQL text between single quotes, so it must not contain one. It is also the
    // name the host is to save the library under, which some tests make unacceptable on purpose.
    std::string filename;
    std::string bytes;  // empty: listed, but no stored file behind it
};

// Each test first calls start_server, which fills the catalogue before the server runs, and then
// log_in, which needs that server and returns the host to drive. The libraries report what
// happened to them through the configuration store, and value() reads it back. Refusals show up as
// message boxes, which box_texts() collects.
class ModuleHostTest : public ShellEnv {
  protected:
    void SetUp() override {
        ShellEnv::SetUp();
        // Fills the service slots that modules and tests call through. The marker variable belongs
        // to the whole process, so it is cleared as well: a path left by an earlier test would
        // make the "marked" library create a file there.
        shell::install_module_services();
        ::unsetenv("QZ_TEST_MARKER");
    }
    void TearDown() override {
        // Ending the host runs the modules' destoryDll and, for most of them, their destructors,
        // which still write settings, so this comes before the environment goes. It also runs in
        // tests that ended their host themselves or never had one.
        shell::end_module_host();
        ShellEnv::TearDown();
    }

    void start_server(std::vector<Stored> modules, std::vector<std::string> extra_sql = {}) {
        qztest::PeerOptions o;
        // Runs with the server's data folder before the server starts, so the server finds the
        // catalogue complete. The lists are captured by value and do not depend on this call's
        // frame.
        o.before_start = [modules, extra_sql](const fs::path& data) {
            int32_t fid = 9000;
            for (const auto& m : modules) {
                // Counted for each module, the first being 9001, even when there are no bytes. The
                // vw_funcs row of such a module then names a file id that has no SYS_UPFILE row
                // and no file.
                ++fid;
                if (!m.bytes.empty()) {
                    // The stored file is named by its id alone, such as files/9001; the name for
                    // the user is only in the database.
                    write_file(data / "files" / std::to_string(fid), m.bytes);
                    // Size and digest are taken from the very bytes stored, so a tampered library
                    // is consistent with its row. A refusal must then come from the signature and
                    // not from a failed transfer check.
                    run_sql(data / "work.db",
                            "insert into SYS_UPFILE (id, filename, filesize, type, md5sum, path,"
                            " owner_div, owner_user_id, created) values (" +
                                std::to_string(fid) + ", '" + m.filename + "', " +
                                std::to_string(m.bytes.size()) + ", 0, '" +
                                wsclient::md5_hex(m.bytes) + "', '', '', 0, 0)");
                }
                run_sql(data / "work.db", "insert into vw_funcs values (" + std::to_string(m.code) +
                                              ", " + std::to_string(m.ver) + ", " +
                                              std::to_string(fid) + ", '" + m.filename + "')");
            }
            // Last, so that a test can change or drop what the demo data and the loop above put
            // in, even vw_funcs itself.
            for (const auto& sql : extra_sql) run_sql(data / "work.db", sql);
        };
        peer = qztest::Peer::start(o);
    }

    // Logs zhangsan in and makes the host for the session.
    shell::ModuleHost& log_in() {
        auto& session = open_session_as(*peer, "zhangsan");
        // Takes the place of a host from an earlier login. The reference returned below is good
        // until the next log_in or end_module_host.
        shell::replace_module_host(std::make_unique<shell::ModuleHost>(session, qz_get_service));
        return *shell::module_host();
    }

    std::string local(const std::string& filename) { return dir + "/" + filename; }
    // A key that was never written reads as "", so comparing with "" proves that an event did not
    // happen, provided the test has not set the key itself.
    std::string value(const std::string& key) { return config().get(key, ""); }
    // The list grows over the whole test and is not cleared between steps. Tests therefore compare
    // the complete list, or its last entry when they expect one more box.
    std::vector<std::string> box_texts() {
        std::vector<std::string> out;
        for (const auto& b : prompts.boxes()) out.push_back(b.text);
        return out;
    }

    // Null until a test starts a server; log_in dereferences it.
    std::unique_ptr<qztest::Peer> peer;
};

// Checks both directions: a test library passes with the test key and fails with the publisher's,
// and a shipped one does the opposite. Only check_publisher_signature also accepts the test key in
// a build with tests, which is what lets the host load the fake libraries at all.
TEST(ModuleSigning, TestLibrariesNeverCarryThePublishersSignature) {
    using codesign::Check;
    // The checks below compare against this key, so the test ends here if the build has none.
    ASSERT_FALSE(codesign::test_key().empty());
    const fs::path fake = fs::path(QZ_TEST_MODULE_DIR) / "alpha.so";
    EXPECT_EQ(codesign::check_file(fake, codesign::publisher_key()), Check::bad_signature);
    EXPECT_EQ(codesign::check_file(fake, codesign::test_key()), Check::valid);
    EXPECT_EQ(codesign::check_publisher_signature(fake), Check::valid) << "this build has tests";
    const fs::path shipped = fs::path(QZ_MODULE_DIR) / "qzresources.so";
    EXPECT_EQ(codesign::check_file(shipped, codesign::publisher_key()), Check::valid);
    EXPECT_EQ(codesign::check_file(shipped, codesign::test_key()), Check::bad_signature);
}

TEST_F(ModuleHostTest, AnOutdatedLibraryIsReplacedByTheStoredOneAndAnUpToDateOneIsKept) {
    // Beta is listed with version 2 while version 1 lies on disk, so it has to be fetched. Alpha's
    // listed version equals the local one, and with nothing stored an attempt to fetch it could
    // not succeed.
    start_server({{beta, 2, "beta.so", test_module("beta_v2")},
                  {alpha, 1, "alpha.so", {}}});  // nothing stored: alpha must come from disk
    write_file(local("beta.so"), test_module("beta_v1"));
    write_file(local("alpha.so"), test_module("alpha"));
    auto& host = log_in();

    // work returns its VERSION times 100, so 200 shows that version 2 ran and 100 would mean the
    // old file.
    EXPECT_EQ(host.run(beta, 0, 0), 200);
    EXPECT_EQ(read_file(local("beta.so")), test_module("beta_v2"));
    EXPECT_EQ(value("tm.beta_v1.inits"), "") << "the outdated library is only asked its version";
    EXPECT_EQ(value("tm.beta_v2.inits"), "1");

    EXPECT_EQ(host.run(alpha, 0, 0), 100);
    EXPECT_EQ(host.run(alpha, 0, 0), 100);
    EXPECT_EQ(value("tm.alpha.inits"), "1") << "a loaded module is loaded once";
    EXPECT_EQ(value("tm.alpha.runs"), "2");
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(ModuleHostTest, ALibraryRunsFromTheBytesThatWereCheckedNeverFromItsFile) {
    start_server({{alpha, 1, "alpha.so", test_module("alpha")}});
    auto& host = log_in();
    EXPECT_EQ(host.run(alpha, 0, 0), 100);
    // Makes the count of zero below meaningful: the library was saved under this path, and still
    // no mapping names it.
    ASSERT_TRUE(fs::exists(local("alpha.so")));
    // The file may change after its check; what the loader mapped is the sealed copy.
    std::ifstream maps("/proc/self/maps");
    // Each line of /proc/self/maps names the file behind one mapping. A library loaded from its
    // path would show that path, while one loaded from an anonymous memory file shows /memfd: and
    // the name given to it.
    size_t from_file = 0, from_copy = 0;
    for (std::string line; std::getline(maps, line);) {
        from_file += line.find(local("alpha.so")) != std::string::npos;
        from_copy += line.find("/memfd:alpha.so") != std::string::npos;
    }
    EXPECT_EQ(from_file, 0u);
    // A library is usually mapped in several segments with a line for each, so the exact number is
    // left open.
    EXPECT_GT(from_copy, 0u);
}

TEST_F(ModuleHostTest, OnlyLibrariesSignedByThePublisherAreEverLoaded) {
    // This library creates the file named by QZ_TEST_MARKER in its constructor. The marker
    // therefore appears as soon as the loader maps it, even if the host calls none of its
    // functions.
    const std::string signed_marked = test_module("marked");
    // The key pair is made for this run, so the signature is well formed but belongs to a key the
    // host does not know.
    const std::string other_key =
        codesign::signed_bytes(signed_marked, codesign::make_key_pair().private_pem);
    // The signature is made with the build's own key file, so this case turns on the content being
    // no library rather than on the signature.
    const std::string not_a_library =
        codesign::signed_bytes("just text", read_file(QZ_SIGNING_KEY_FILE));
    struct Case {
        const char* what;
        // Where a bad library is on disk, the server has the same bad bytes or nothing, so
        // fetching it again cannot help. Only the last case has a sound copy to recover from.
        std::string on_disk;  // empty: none
        std::string stored;
        bool loads;
    } cases[] = {
        {"unsigned", test_module("marked_unsigned"), test_module("marked_unsigned"), false},
        {"tampered after signing", tampered(signed_marked), tampered(signed_marked), false},
        {"signed with another key", other_key, other_key, false},
        {"signed, but no library", {}, not_a_library, false},
        {"stored file missing", tampered(signed_marked), {}, false},
        {"tampered on disk, sound on the server", tampered(signed_marked), signed_marked, true},
    };
    std::vector<Stored> modules;
    // Incremented before use, so modules[i] belongs to cases[i]. The first code is 0x30000101 and
    // its file is m805306625.so, the code in decimal.
    int32_t code = 0x30000100;
    for (const auto& c : cases)
        modules.push_back({++code, 1, "m" + std::to_string(code) + ".so", c.stored});
    start_server(modules);
    auto& host = log_in();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Stored& m = modules[i];
        // The library's constructor reads the variable while it is being loaded, so it is set
        // before the run. Each case has its own path, so a marker from one cannot answer for
        // another.
        fs::path marker = fs::path(dir) / ("loaded" + std::to_string(i));
        ::setenv("QZ_TEST_MARKER", marker.c_str(), 1);
        if (!c.on_disk.empty()) write_file(local(m.filename), c.on_disk);
        size_t boxes_before = prompts.boxes().size();

        int32_t result = host.run(m.code, 0, 0);
        EXPECT_EQ(fs::exists(marker), c.loads) << c.what;
        // The marker tells whether library code ran at all, and this tells whether the host kept
        // the module. A refusal must leave neither.
        EXPECT_EQ(host.find_loaded(m.code) != nullptr, c.loads) << c.what;
        if (c.loads) {
            EXPECT_EQ(result, 100) << c.what;
            // The tampered copy on disk was replaced by the stored bytes, not merely passed over.
            EXPECT_EQ(read_file(local(m.filename)), signed_marked) << c.what;
        } else {
            EXPECT_EQ(result, -1) << c.what;
            auto texts = box_texts();
            // Shows that this case added a box, and that back() below has an element to return.
            ASSERT_GT(texts.size(), boxes_before) << c.what;
            EXPECT_EQ(texts.back(), wsclient::error_text(wsclient::err_invalid_module)) << c.what;
            // This covers the bad copy the test put on disk as well as one fetched from the
            // server.
            EXPECT_FALSE(fs::exists(local(m.filename))) << c.what << ": nothing refused is kept";
        }
    }
}

TEST_F(ModuleHostTest, UnknownCodesAndUnsafeFileNamesAreRefused) {
    // Both libraries are properly signed, so it is their names that get them refused: one points
    // above the program folder, the other into a subfolder.
    start_server({{alpha, 1, "../alpha.so", test_module("alpha")},
                  {beta, 1, "sub/beta.so", test_module("beta_v1")}});
    auto& host = log_in();
    // No row has this code, so the message is "unknown module". The two codes after it are listed
    // but unusable and give "invalid module".
    EXPECT_EQ(host.run(0x3FFFFFFF, 0, 0), -1);
    EXPECT_EQ(host.run(alpha, 0, 0), -1);
    EXPECT_EQ(host.run(beta, 0, 0), -1);
    EXPECT_EQ(box_texts(),
              (std::vector<std::string>{wsclient::error_text(wsclient::err_unknown_module),
                                        wsclient::error_text(wsclient::err_invalid_module),
                                        wsclient::error_text(wsclient::err_invalid_module)}));
    // The place where "../alpha.so" would have landed.
    EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "alpha.so"));
    EXPECT_EQ(value("tm.alpha.inits"), "");
}

TEST_F(ModuleHostTest, AServerNamesNoFileButALibraryOfTheProgramFolder) {
    const std::string own = platform::program_file_name();
    const fs::path elsewhere = fs::path(dir) / "elsewhere";
    fs::create_directories(elsewhere);
    // Bait in the folder the server names as apppath. A host that followed that setting would find
    // this copy, and replacing it would change its bytes.
    write_file(elsewhere / "alpha.so", tampered(test_module("alpha")));
    // Real files under two of the names the server lists, so that writing a library over them, or
    // deleting them, shows in the snapshot.
    write_file(local(own), "a program");
    write_file(local("settings.txt"), "the user's");
    std::string long_name;  // 303 bytes in GBK, 453 in UTF-8
    for (int i = 0; i < 150; ++i) long_name += gbk("模");
    long_name += ".so";
    const std::string marked = test_module("marked");
    start_server({{alpha, 1, "alpha.so", test_module("alpha")},
                  {0x30000101, 1, "conf.ini", marked},
                  {0x30000102, 1, own, marked},
                  {0x30000103, 1, "settings.txt", marked},
                  {0x30000104, 1, ".so", marked},
                  {0x30000105, 1, long_name, marked},
                  {0x30000106, 1, gbk("统计.so"), marked}},
                 {"insert into sys_config values ('apppath', '" + elsewhere.string() + "/')",
                  "insert into sys_config values ('appname', 'alpha.so')"});
    const auto& a = peer->account("zhangsan");
    // The full login instead of log_in, so that the server's apppath and appname settings pass
    // through the real start. It creates the host itself.
    ASSERT_EQ(shell::start_session(peer->host(), peer->port(), gbk(a.division), gbk(a.user_code),
                                   stored_form(a.password)),
              0);
    // The server's sys_config says alpha.so, but the program's own name stays.
    ASSERT_EQ(value("appname"), own);
    // Taken after the login, so that files written by the login itself do not count as changes
    // made by the runs.
    const auto before = files_but_libraries(dir);
    auto& host = *shell::module_host();

    EXPECT_EQ(host.run(alpha, 0, 0), 100);
    EXPECT_EQ(read_file(local("alpha.so")), test_module("alpha")) << "in the program folder";
    EXPECT_EQ(read_file(elsewhere / "alpha.so"), tampered(test_module("alpha")));
    // A wrong suffix, the program's own file, another file of the user's, and a bare suffix with
    // no name before it.
    for (int32_t code : {0x30000101, 0x30000102, 0x30000103, 0x30000104}) {
        EXPECT_EQ(host.run(code, 0, 0), -1) << code;
        EXPECT_EQ(box_texts().back(), wsclient::error_text(wsclient::err_invalid_module)) << code;
    }
    EXPECT_EQ(files_but_libraries(dir), before) << "no file but a library changes";

    // Names are cut to the catalogue's 255 bytes and the file system's 255, by whole
    // characters and keeping the suffix.
    EXPECT_EQ(host.run(0x30000105, 0, 0), 100);
    EXPECT_EQ(host.run(0x30000106, 0, 0), 100);
    EXPECT_TRUE(fs::exists(local("统计.so")));
    size_t long_ones = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // With the suffix at most 84 of these three-byte characters fit, as 84 * 3 + 3 = 255. The
        // file is searched for by its shape, and exactly one match means that one shortened name
        // was used.
        if (n.starts_with("模模") && n.ends_with("模.so") && n.size() <= 255) ++long_ones;
    }
    EXPECT_EQ(long_ones, 1u);
    // One box for each of the four refused names; the shortened name and the Chinese one added
    // none.
    EXPECT_EQ(box_texts().size(), 4u);
}

TEST_F(ModuleHostTest, QuittingAsksTheModulesThatCanAnswerAndEndsThemInCodeOrder) {
    start_server({{alpha, 1, "alpha.so", test_module("alpha")},
                  {noquit, 1, "noquit.so", test_module("noquit")},
                  {gate, 1, "gate.so", test_module("gate")}});
    auto& host = log_in();
    // Loaded in descending code order, so the ascending order expected below cannot be the order
    // of loading.
    for (int32_t code : {gate, noquit, alpha}) ASSERT_NE(&host.load(code), nullptr);
    // Built with NO_QUIT, this library exports neither queryCanQuit nor stopAllThread, and the
    // host keeps a null pointer for the first.
    EXPECT_EQ(host.find_loaded(noquit)->queryCanQuit, nullptr);

    struct Case {
        const char *alpha_says, *gate_says;
        bool can_quit;
        const char* asked;  // in code order, up to the first no
    } cases[] = {{"1", "1", true, "alpha gate "},
                 {"1", "0", false, "alpha gate "},
                 {"0", "1", false, "alpha "},
                 {"0", "0", false, "alpha "}};
    for (const auto& c : cases) {
        // The modules read their answers from the settings at each call, so one set of loaded
        // modules serves all four cases.
        config().set("tm.alpha.canquit", c.alpha_says);
        config().set("tm.gate.canquit", c.gate_says);
        config().set("tm.asked", "");
        EXPECT_EQ(host.all_can_quit(), c.can_quit) << c.alpha_says << c.gate_says;
        EXPECT_EQ(value("tm.asked"), c.asked) << "a module without queryCanQuit never blocks";
    }

    // Ended here and not left to TearDown, because the order can only be read from the settings
    // afterwards. Each module takes the next number of a shared counter, tm.order on its end and
    // tm.unloads on leaving memory.
    shell::end_module_host();
    EXPECT_EQ(value("tm.alpha.stopped"), "1") << "threads stop before the modules end";
    EXPECT_EQ(value("tm.gate.stopped"), "1");
    EXPECT_EQ(value("tm.alpha.ended"), "1");
    EXPECT_EQ(value("tm.noquit.ended"), "2");
    EXPECT_EQ(value("tm.gate.ended"), "3");
    EXPECT_EQ(value("tm.alpha.unloaded"), "1") << "unloaded in code order as well";
    EXPECT_EQ(value("tm.noquit.unloaded"), "2");
    EXPECT_EQ(value("tm.gate.unloaded"), "3");
}

// Written on a helper thread and read after that thread was joined, so it needs no lock.
std::shared_ptr<platform::StopScope> scope_seen;
// Stands in for a real service and keeps the stop scope in force while it runs. The result only
// satisfies the slot's signature.
int32_t note_scope(int32_t a, int32_t) {
    scope_seen = platform::current_stop_scope();
    return a;
}

// The modules' threads call in the host's scope: it outlives stop_all (the quit still writes
// settings after it) and stops before the modules end, so that their joins never wait on a
// server; a later host's calls run in a new one.
TEST_F(ModuleHostTest, TheModulesThreadsCallInAScopeThatStopsOnlyAsTheModulesEnd) {
    start_server({{alpha, 1, "alpha.so", test_module("alpha")}});
    wsclient::install_service(QZ_SLOT_ADMIN_PAIR, &note_scope);
    auto scope_of_a_call = [] {
        // Cleared first, so that a call that finds no scope cannot pass off the one seen before.
        scope_seen = nullptr;
        // A new thread has no scope set up by the test, much like a thread that a module starts.
        // What note_scope sees must come from the call through the service slot.
        std::thread([] {
            reinterpret_cast<qz_admin_pair_fn>(qz_get_service(QZ_SLOT_ADMIN_PAIR))(1, 0);
        }).join();
        return scope_seen;
    };
    auto& host = log_in();
    ASSERT_NE(&host.load(alpha), nullptr);
    auto first = scope_of_a_call();
    ASSERT_NE(first, nullptr);
    host.stop_all();
    // The same object and not just another live one: calls after stop_all still belong to the
    // host's one scope.
    EXPECT_EQ(scope_of_a_call(), first);
    EXPECT_FALSE(first->stopped()) << "stop_all leaves the scope to the end";
    shell::end_module_host();
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(value("tm.alpha.ended"), "1");
    EXPECT_EQ(scope_of_a_call(), nullptr) << "no host, no scope";

    log_in();
    auto second = scope_of_a_call();
    // first still holds the old scope, so its address cannot be reused and unequal pointers really
    // mean a new scope.
    EXPECT_TRUE(second && second != first && !second->stopped());
    // The slot belongs to the process, so the test's function is taken out before other tests run.
    wsclient::set_service(QZ_SLOT_ADMIN_PAIR, nullptr);
}

TEST_F(ModuleHostTest, AModuleWhoseInitRunsItselfIsRefusedWithNoResourcesThere) {
    // recurse calls slot 8 with its own code from within initDll, when its load is not yet
    // complete. The inner call gets -1 and one box, then the outer load finishes and work returns
    // 100.
    start_server({{recurse, 1, "recurse.so", test_module("recurse")}});
    auto& host = log_in();
    EXPECT_EQ(host.run(recurse, 0, 0), 100) << "the outer load goes on";
    EXPECT_EQ(value("tm.recurse.inner"), "-1");
    // The refused inner call started neither a second initDll nor a work, so both counts stay at
    // one.
    EXPECT_EQ(value("tm.recurse.inits"), "1");
    EXPECT_EQ(value("tm.recurse.runs"), "1");
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{wsclient::error_text(wsclient::err_no_resources)});
}

TEST_F(ModuleHostTest, ALibraryThatStaysInMemoryAfterItsUnloadBlocksNoLaterOne) {
    start_server({{resident, 1, "resident.so", test_module("resident")},
                  {alpha, 1, "alpha.so", test_module("alpha")},
                  {beta, 1, "beta.so", test_module("beta_v1")}});
    EXPECT_EQ(log_in().run(resident, 0, 0), 100);
    shell::end_module_host();
    // The loader keeps this library mapped, so it has no "unloaded" event to look for; destoryDll
    // still runs when the host ends.
    EXPECT_EQ(value("tm.resident.ended"), "1");

    auto& host = log_in();
    EXPECT_EQ(host.run(alpha, 0, 0), 100);
    EXPECT_EQ(host.run(beta, 0, 0), 100);
    EXPECT_EQ(host.run(resident, 0, 0), 100) << "and a new image of it loads too";
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(ModuleHostTest, AnApplicationRunsOnlyWhenItsGateAnswersOne) {
    start_server(
        {{alpha, 1, "alpha.so", test_module("alpha")}, {gate, 1, "gate.so", test_module("gate")}});
    auto& host = log_in();
    // The third value is the module to run and the last one its gate, both codes as decimal text.
    // The gate's work writes its answer through the pointer it gets as second argument.
    const shell::AppEntry gated{"7", "gated", std::to_string(alpha),
                                "0", "0",     std::to_string(gate)};
    // 2 and -1 are there to show that a non-zero answer is not enough; it has to be exactly 1.
    struct Case {
        const char* answer;
        bool runs;
    } cases[] = {{"0", false}, {"2", false}, {"-1", false}, {"1", true}};
    for (const auto& c : cases) {
        config().set("tm.gate.answer", c.answer);
        // Both keys are cleared for each case, so a value from the case before cannot pass for a
        // run.
        config().set("tm.alpha.app", "");
        config().set("appid", "");
        shell::open_application(host, gated);
        EXPECT_EQ(value("tm.alpha.app"), c.runs ? "7" : "") << c.answer;
        EXPECT_EQ(value("appid"), c.runs ? "7" : "") << c.answer;
    }
    // The gate was asked once in each of the four cases, also where the application then did not
    // run.
    EXPECT_EQ(value("tm.gate.runs"), "4");

    shell::open_application(host, {"8", "open", std::to_string(alpha), "0", "0", "0"});
    EXPECT_EQ(value("tm.alpha.app"), "8") << "no gate: the module runs at once";
    config().set("appid", "");
    // The last case left the gate's answer at 1, so it is the func_code of 0 that keeps appid
    // empty.
    shell::open_application(host, {"9", "gate only", "0", "0", "0", std::to_string(gate)});
    config().set("tm.gate.answer", "1");
    EXPECT_EQ(value("appid"), "") << "func_code 0 runs nothing";
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(ModuleHostTest, TheApplicationListIsTheUsersOwnInIdOrder) {
    // The demo's own applications and assignments are removed first. The new ones go in as 2, 1,
    // 3, so the order 1, 2 below has to come from sorting.
    start_server({}, {"delete from m_app", "delete from t_user_app",
                      "insert into m_app values ('2', 'b', '11', '1201', '1201', '0'), "
                      "('1', 'a', '10', '0', '0', '12'), ('3', 'c', '13', '0', '0', '0')"});
    const auto& a = peer->account("zhangsan");
    const auto& other = peer->account("lisi");
    auto& host = log_in();
    std::string uid = value("user_id");
    // Only the first two rows match both the user id and the division. The third has the right id
    // in division 999999, the fourth has the next id in the other user's division, so application
    // 3 must not appear. It runs after the login because the id is known only then.
    run_sql(peer->data() / "work.db",
            "insert into t_user_app values (" + uid + ", '" + a.division + "', '2'), (" + uid +
                ", '" + a.division + "', '1'), (" + uid + ", '999999', '3'), (" +
                std::to_string(std::stoi(uid) + 1) + ", '" + other.division + "', '3')");
    ASSERT_TRUE(host.load_app_list());
    ASSERT_EQ(host.apps().size(), 2u);
    EXPECT_EQ(host.apps()[0].id, "1");
    EXPECT_EQ(host.apps()[0].b_func_code, "12");
    EXPECT_EQ(host.apps()[1].name, "b");
    EXPECT_EQ(host.apps()[1].app_pic_id, "1201");
}

TEST_F(ModuleHostTest, AFailingApplicationQueryFailsTheList) {
    // Without this table the query itself fails. That must give false with an empty list and not
    // look like a user who has no applications.
    start_server({}, {"drop table t_user_app"});
    auto& host = log_in();
    EXPECT_FALSE(host.load_app_list());
    EXPECT_TRUE(host.apps().empty());
}

TEST_F(ModuleHostTest, ADuplicateCatalogueCodeEndsTheLoginWithNoResources) {
    // The catalogue becomes a view over a plain table that accepts code 5 twice. The login then
    // fails with one box and leaves no host behind.
    start_server({}, {"drop table vw_funcs", "create table funcs_rows (code, ver, fid, filename)",
                      "insert into funcs_rows values (5, 1, 1, 'a.so'), (5, 2, 2, 'b.so')",
                      "create view vw_funcs as select * from funcs_rows"});
    const auto& a = peer->account("zhangsan");
    EXPECT_EQ(shell::start_session(peer->host(), peer->port(), gbk(a.division), gbk(a.user_code),
                                   stored_form(a.password)),
              -1);
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{wsclient::error_text(wsclient::err_no_resources)});
    EXPECT_EQ(shell::module_host(), nullptr);
}

TEST_F(ModuleHostTest, TheBuiltModulesServeTheirCallers) {
    start_server({});  // the demo seeds the build's own modules
    auto& host = log_in();

    // The sample module, built against the SDK header alone, calls the host back.
    EXPECT_EQ(host.run(0x20000001, 0, 0), 16);
    // The expected digest is computed here independently: MD5 of the eight bytes of "zhangsan" as
    // 32 upper-case hex digits, the form the sample module stores.
    uint8_t digest[16];
    wsclient::md5("zhangsan", 8, digest);
    std::string upper;
    for (char ch : wsclient::lower_hex(digest, 16))
        upper.push_back(static_cast<char>(std::toupper(ch)));
    EXPECT_EQ(value("sample_digest"), upper);
    EXPECT_EQ(value("sample_runs"), "1");

    // The resource module: loaded once by its first use, then served from memory.
    auto icon = service<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON);
    const qz_bitmap* tray = icon(QZ_RES_TRAY);
    ASSERT_NE(tray, nullptr);
    const shell::LoadedModule* resources = host.find_loaded(shell::resource_module_code);
    ASSERT_NE(resources, nullptr);
    // With the file gone, a second load would have to fetch it again and so bring it back. The
    // equal pointers and the file's absence show that the loaded module answered.
    fs::remove(local("qzresources.so"));
    EXPECT_EQ(icon(QZ_RES_TRAY), tray);
    EXPECT_EQ(host.find_loaded(shell::resource_module_code), resources);
    EXPECT_FALSE(fs::exists(local("qzresources.so"))) << "not loaded again";

    EXPECT_EQ(tray->width, 32);
    // 32 pixels of 4 bytes make 128 bytes in a line, so there is no padding and the index below
    // can be worked out directly.
    EXPECT_EQ(tray->bytes_per_line, 128);
    // Row 16, column 3: (16 * 32 + 3) * 4 is the start of the pixel, and + 3 its last byte, the
    // opacity.
    EXPECT_EQ(tray->pixels[(16 * 32 + 3) * 4 + 3], 255) << "opaque inside";
    EXPECT_EQ(tray->pixels[3], 0) << "transparent corner";
    const qz_bitmap* bitmap = service<qz_load_bitmap_fn>(QZ_SLOT_LOAD_BITMAP)(QZ_RES_GROUP);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->height, 32);
    // Starts at -1, a value no resource has, so the checks show that the call wrote the size.
    int32_t size = -1;
    auto raw = service<qz_load_resource_fn>(QZ_SLOT_LOAD_RESOURCE);
    const char* png = static_cast<const char*>(raw(QZ_RES_FRIEND_ONLINE, QZ_RESOURCE_PNG, &size));
    ASSERT_NE(png, nullptr);
    EXPECT_GT(size, 8);
    EXPECT_EQ(std::string(png, 4), "\x89PNG");
    size = -1;
    // The id exists but not under this type. The caller gets null and a size of 0, and no box is
    // shown.
    EXPECT_EQ(raw(QZ_RES_FRIEND_ONLINE, "WAVE", &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(icon(4242), nullptr);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(ModuleHostTest, AMissingResourceModuleIsShownOncePerLogin) {
    start_server(
        {}, {"delete from vw_funcs where code = " + std::to_string(shell::resource_module_code)});
    log_in();
    // Six failing calls are to leave a single box. The failure is remembered for the login, not
    // for each resource or service.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(service<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON)(QZ_RES_TRAY), nullptr);
        EXPECT_EQ(service<qz_load_bitmap_fn>(QZ_SLOT_LOAD_BITMAP)(QZ_RES_TRAY), nullptr);
    }
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{wsclient::error_text(wsclient::err_unknown_module)});
    log_in();
    EXPECT_EQ(service<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON)(QZ_RES_TRAY), nullptr);
    EXPECT_EQ(box_texts().size(), 2u) << "a new login asks again";
}

TEST_F(ModuleHostTest, WithoutAHostSlotEightShowsUnknownModule) {
    // No server and no login here. The run shows the one box, and the icon request after it
    // returns null without adding another.
    EXPECT_EQ(service<qz_run_module_fn>(QZ_SLOT_RUN_MODULE)(alpha, 0, 0), -1);
    EXPECT_EQ(service<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON)(QZ_RES_TRAY), nullptr);
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{wsclient::error_text(wsclient::err_unknown_module)});
}

TEST_F(ModuleHostTest, TheDemoOffersTheSignedModulesOfAFolderToEveryUser) {
    fs::path folder = fs::path(dir) / "to-seed";
    fs::create_directories(folder);
    for (const char* name : {"qzaddressbook.so", "qzfilereport.so", "qzsample.so"})
        fs::copy_file(fs::path(QZ_MODULE_DIR) / name, folder / name);
    // Both bad files come from the "marked" library, so loading either would create the marker.
    // The variable is set before the server starts, for the server to inherit.
    fs::copy_file(fs::path(QZ_TEST_MODULE_DIR) / "marked_unsigned.so", folder / "unsigned.so");
    write_file(folder / "tampered.so", tampered(test_module("marked")));
    fs::path marker = fs::path(dir) / "seeding-loaded";
    ::setenv("QZ_TEST_MARKER", marker.c_str(), 1);
    qztest::PeerOptions o;
    o.init_args = {"--modules", folder.string()};
    peer = qztest::Peer::start(o);
    EXPECT_FALSE(fs::exists(marker)) << "the server loads no library that fails the check";

    // The two bad libraries are missing from the catalogue, while the three signed ones are listed
    // under their own codes and versions.
    auto funcs = qztest::work_db_rows(peer->data(),
                                      "select code, ver, filename from vw_funcs order by code");
    EXPECT_EQ(funcs, (std::vector<std::vector<std::string>>{
                         {std::to_string(0x20000001), "1", "qzsample.so"},
                         {std::to_string(0x20000010), "1", "qzaddressbook.so"},
                         {std::to_string(0x20000011), "1", "qzfilereport.so"}}));
    for (const auto& account : peer->accounts()) {
        // Counts only assignments whose application exists, looking the user's id up by code and
        // division together, since both are needed to name an account.
        auto assigned = qztest::work_db_rows(
            peer->data(),
            "select count(*) from t_user_app u, m_app a where u.app_id = a.id and "
            "u.user_div = '" +
                account.division +
                "' and u.user_id = (select user_id "
                "from qz_account where user_code = '" +
                account.user_code + "' and div = '" + account.division + "')");
        EXPECT_EQ(assigned, std::vector<std::vector<std::string>>{{"2"}}) << account.user_code;
    }

    // The two applications; the sample module is in the catalogue but no application.
    auto& host = log_in();
    ASSERT_TRUE(host.load_app_list());
    ASSERT_EQ(host.apps().size(), 2u);
    EXPECT_EQ(host.apps()[0].name, gbk("通讯录"));
    EXPECT_EQ(host.apps()[0].func_code, std::to_string(0x20000010));
    EXPECT_EQ(host.apps()[0].app_pic_id, std::to_string(QZ_RES_APP_CONTACTS));
    EXPECT_EQ(host.apps()[1].name, gbk("文件报表"));
    EXPECT_EQ(host.apps()[1].func_code, std::to_string(0x20000011));
    EXPECT_EQ(host.apps()[1].app_pic_id, std::to_string(QZ_RES_APP_CHART));
    EXPECT_EQ(host.apps()[1].b_func_code, "0");
}

}  // namespace
