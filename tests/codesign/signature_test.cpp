// Signatures over files: what verifies, what does not, and the qzsign tool around them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codesign/publisher.h"
#include "codesign/signature.h"
#include "temp_folder_env.h"

namespace fs = std::filesystem;
using codesign::Check;

namespace {

// Gives each test a fresh key pair, so the tests built on it do not depend on the publisher's
// built-in key. The helpers write and read whole files and run the qzsign program.
class Signatures : public testsupport::TempFolderEnv {
  protected:
    void SetUp() override {
        TempFolderEnv::SetUp();
        keys = codesign::make_key_pair();
    }

    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = fs::path(dir) / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    int qzsign(const std::string& args) {
        // The tool's output is discarded; only its exit code counts. A run that did not end by a
        // normal exit gives -1, which no expectation accepts.
        int st = std::system((std::string(QZSIGN_PATH) + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    codesign::KeyPair keys;
};

TEST_F(Signatures, OnlyTheSignedContentUnderTheRightKeyVerifies) {
    // The literal is split because the E would otherwise be read as part of the hex escape. Its 9
    // characters and the 300 x's make 309 bytes of content, so offsets from 309 on lie in the
    // trailer.
    const std::string content = std::string(
                                    "\x7f"
                                    "ELF body",
                                    9) +
                                std::string(300, 'x');
    const std::string good = codesign::signed_bytes(content, keys.private_pem);
    ASSERT_EQ(good.size(), content.size() + codesign::trailer_size);
    EXPECT_EQ(codesign::content_of(good), content);

    auto other = codesign::make_key_pair();
    // Flips one bit in a copy of the signed bytes. Offset 5 hits the content, 309 + 3 the
    // signature and 309 + 64 the stored length; the last leaves no recognisable trailer, so the
    // result is unsigned_file and not bad_signature.
    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] ^= 0x01;
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string key;
        Check expected;
    } cases[] = {
        {"signed", good, keys.public_pem, Check::valid},
        {"another key", good, other.public_pem, Check::bad_signature},
        {"no key at all", good, "not a key", Check::bad_signature},
        {"content byte changed", flipped(5), keys.public_pem, Check::bad_signature},
        {"signature byte changed", flipped(content.size() + 3), keys.public_pem,
         Check::bad_signature},
        {"length changed", flipped(content.size() + 64), keys.public_pem, Check::unsigned_file},
        {"content appended after the trailer", good + "z", keys.public_pem, Check::unsigned_file},
        {"unsigned", content, keys.public_pem, Check::unsigned_file},
        {"trailer cut short", good.substr(0, good.size() - 1), keys.public_pem,
         Check::unsigned_file},
        {"empty", "", keys.public_pem, Check::unsigned_file},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codesign::check_bytes(c.bytes, c.key), c.expected) << c.what;
}

TEST_F(Signatures, SigningAgainReplacesTheTrailerAndKeepsTheFileMode) {
    fs::path f = write("lib.so", "library bytes");
    ::chmod(f.c_str(), 0751);
    codesign::sign_file(f, keys.private_pem);
    auto other = codesign::make_key_pair();
    codesign::sign_file(f, other.private_pem);
    std::string bytes = read(f);
    // "library bytes" is 13 bytes long, so this size means one trailer: the second signing
    // replaced the first instead of adding to it.
    EXPECT_EQ(bytes.size(), 13 + codesign::trailer_size);
    EXPECT_EQ(codesign::check_file(f, other.public_pem), Check::valid);
    EXPECT_EQ(codesign::check_file(f, keys.public_pem), Check::bad_signature);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0751));
    EXPECT_EQ(codesign::check_file(dir + "/missing", keys.public_pem), Check::unreadable);
    EXPECT_EQ(codesign::check_file(dir, keys.public_pem), Check::unreadable);
    EXPECT_THROW(codesign::sign_file(f, keys.public_pem), codesign::SigningError);
}

// Exit code 0 means done, 1 a refusal or a failed check, and 2 a command line that is incomplete
// or unknown. The steps build on one another: the key files and the module made early on are used
// again further down.
TEST_F(Signatures, QzsignExitsZeroOneOrTwo) {
    std::string priv = dir + "/k.pem", pub = dir + "/k.pub";
    ASSERT_EQ(qzsign("keygen " + priv + " " + pub), 0);
    EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(qzsign("keygen " + priv + " " + pub), 1) << "keys are never written over";
    fs::path f = write("m.so", "module");
    EXPECT_EQ(qzsign("verify " + pub + " " + f.string()), 1);
    EXPECT_EQ(qzsign("sign " + priv + " " + f.string()), 0);
    EXPECT_EQ(qzsign("verify " + pub + " " + f.string()), 0);
    EXPECT_EQ(qzsign("sign " + pub + " " + f.string()), 1) << "a public key signs nothing";
    // The first file verified just above; the missing one alone makes the whole run fail.
    EXPECT_EQ(qzsign("verify " + pub + " " + f.string() + " " + dir + "/none"), 1);
    EXPECT_EQ(qzsign(""), 2);
    EXPECT_EQ(qzsign("sign " + priv), 2);
    EXPECT_EQ(qzsign("frobnicate a b"), 2);
}

// Works on a real build product, so qzsample.so must have been built and signed before the test
// runs. It needs neither the fixture nor a test key.
TEST(PublisherKey, TheBuiltModulesCarryTheBuiltInKeysSignature) {
    fs::path sample = fs::path(QZ_MODULE_DIR) / "qzsample.so";
    EXPECT_EQ(codesign::check_publisher_signature(sample), Check::valid);
}

}  // namespace
