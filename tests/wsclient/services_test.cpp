// The service table: the getter's range, placeholders, replacement, and the helpers the
// table offers itself (cipher, hex, digest, padding, text list).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "client_env.h"
#include "platform/stop_scope.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

using namespace wsclient;

namespace {

// Casts the table's untyped entry to the function type the caller names. Nothing checks that F is
// the slot's real signature, so each qz_..._fn must be paired with its own QZ_SLOT number, and a
// number out of range gives a null that must not be called.
template <class F>
F slot(int n) {
    return reinterpret_cast<F>(get_service(n));
}

class WsclientServices : public testsupport::ClientEnv {
  protected:
    // The base environment is set up first, then the table is filled, so each test starts from
    // freshly installed services.
    void SetUp() override {
        ClientEnv::SetUp();
        install_services();
    }
};

TEST_F(WsclientServices, GetterCoversOneTo118AndNothingElse) {
    for (int32_t n : {0, 119, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(get_service(n), nullptr) << n;
        EXPECT_EQ(qz_get_service(n), nullptr) << n;
    }
    for (int32_t n = 1; n <= 118; ++n) {
        EXPECT_NE(get_service(n), nullptr) << n;
        EXPECT_NE(qz_get_service(n), nullptr) << n;
    }
    EXPECT_EQ(get_service(118), service_placeholder(118));  // its work comes later
    EXPECT_NE(get_service(QZ_SLOT_QUERY), service_placeholder(QZ_SLOT_QUERY));
}

TEST_F(WsclientServices, PlaceholdersShowUnsupportedAndReturnTheirFailureValue) {
    EXPECT_EQ(slot<qz_upload_file_fn>(QZ_SLOT_UPLOAD_FILE)("/tmp/x", nullptr, 0), -1);
    EXPECT_EQ(slot<qz_list_servers_fn>(QZ_SLOT_LIST_SERVERS)(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(slot<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON)(3), nullptr);
    // This slot returns nothing, so only the fourth box below shows that its placeholder ran.
    slot<qz_delete_file_fn>(QZ_SLOT_DELETE_FILE)(1, nullptr, 0);
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 4u);
    for (const auto& b : boxes) {
        EXPECT_EQ(b.text, error_text(err_unsupported));
        // The caption is compared in GBK, the encoding the box receives.
        EXPECT_EQ(b.caption, platform::gbk("提示"));
    }
}

int32_t replacement(int32_t n) {
    return n * 2;
}

TEST_F(WsclientServices, ALaterLibraryReplacesASlotAndNullRestoresThePlaceholder) {
    set_service(QZ_SLOT_ADMIN_PAIR, reinterpret_cast<void*>(&replacement));
    // The pointer is cast back to the exact type of the stored function before the call; 21 * 2
    // gives 42.
    EXPECT_EQ(reinterpret_cast<int32_t (*)(int32_t)>(get_service(QZ_SLOT_ADMIN_PAIR))(21), 42);
    // Null is not stored as such: the placeholder returns, so a number in range still yields
    // something callable.
    set_service(QZ_SLOT_ADMIN_PAIR, nullptr);
    EXPECT_EQ(get_service(QZ_SLOT_ADMIN_PAIR), service_placeholder(QZ_SLOT_ADMIN_PAIR));
    set_service(0, reinterpret_cast<void*>(&replacement));  // out of range: ignored
    EXPECT_EQ(get_service(0), nullptr);
}

std::shared_ptr<platform::StopScope> scope_seen;
int32_t note_scope(int32_t a, int32_t) {
    scope_seen = platform::current_stop_scope();
    return a + 1;
}

// A module's call runs the slot installed at the time, in the module scope on the module's own
// threads only: never on the thread that set the scope, and never instead of a worker's own.
TEST_F(WsclientServices, ModuleCallsRunTheSlotInTheModuleScopeOnTheModulesOwnThreadsOnly) {
    auto call = [] {
        scope_seen = nullptr;
        return reinterpret_cast<qz_admin_pair_fn>(qz_get_service(QZ_SLOT_ADMIN_PAIR))(41, 0);
    };
    auto on_worker = [&](std::shared_ptr<platform::StopScope> own) {
        std::thread([&] {
            std::optional<platform::StopScope::Enter> in;
            if (own) in.emplace(own);
            EXPECT_EQ(call(), 42);
            EXPECT_EQ(platform::current_stop_scope(), own) << "the call leaves no scope behind";
        }).join();
        return scope_seen;
    };
    auto modules = std::make_shared<platform::StopScope>();
    auto own = std::make_shared<platform::StopScope>();
    install_service(QZ_SLOT_ADMIN_PAIR, &note_scope);
    set_module_scope(modules);
    EXPECT_EQ(on_worker(nullptr), modules);
    EXPECT_EQ(on_worker(own), own);
    EXPECT_EQ(call(), 42);
    EXPECT_EQ(scope_seen, nullptr) << "the thread that set the scope";
    EXPECT_EQ(set_module_scope(nullptr), modules);
    EXPECT_EQ(on_worker(nullptr), nullptr);
    set_service(QZ_SLOT_ADMIN_PAIR, nullptr);
}

TEST_F(WsclientServices, HexConversions) {
    auto to_hex = slot<qz_to_hex_fn>(QZ_SLOT_TO_HEX);
    auto from_hex = slot<qz_from_hex_fn>(QZ_SLOT_FROM_HEX);
    const uint8_t bytes[] = {0x00, 0xAB};
    char out[5] = "....";
    EXPECT_EQ(to_hex(bytes, 2, out, 4), 1);
    EXPECT_STREQ(out, "00AB");  // no terminator written: the fifth byte is the caller's
    // Two bytes need four digits, so a capacity of 3 is refused.
    EXPECT_EQ(to_hex(bytes, 2, out, 3), 0);

    // Capacity counts output bytes, not digits. Mixed case is accepted, while an odd digit count,
    // four digits into one byte and a non-hex letter are each refused.
    struct Case {
        const char* text;
        int32_t capacity;
        qz_bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {{"00aB", 2, 1, {0x00, 0xAB}},
                 {"00A", 2, 0, {}},
                 {"00AB", 1, 0, {}},
                 {"0G", 1, 0, {}},
                 {"", 0, 1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t got[4] = {};
        int32_t length = static_cast<int32_t>(std::strlen(c.text));
        EXPECT_EQ(from_hex(c.text, length, got, c.capacity), c.ok);
        if (c.ok) {
            // The expected vector also sets how many bytes are compared; after a refusal the
            // buffer's contents are left unchecked.
            EXPECT_EQ(std::vector<uint8_t>(got, got + c.bytes.size()), c.bytes);
        }
    }
}

TEST_F(WsclientServices, CipherDigestAndPadding) {
    auto padded = slot<qz_aes_padded_length_fn>(QZ_SLOT_AES_PADDED_LENGTH);
    // Padding adds 1 to 16 bytes, so a full block grows by another: 15 gives 16, but 16 gives 32.
    // INT32_MAX would round up to 2147483648, one more than int32 can hold, hence -1.
    EXPECT_EQ(padded(0), 16);
    EXPECT_EQ(padded(15), 16);
    EXPECT_EQ(padded(16), 32);
    EXPECT_EQ(padded(INT32_MAX), -1);

    // One block under a zero IV is the plain block cipher: the FIPS-197 example.
    uint8_t key[16], plain[16], out[16], back[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i);
        plain[i] = static_cast<uint8_t>(i * 0x11);
    }
    const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                  0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    // The cipher slot adds no padding itself: 16 bytes in give 16 out, and the caller sizes and
    // pads the input beforehand. ASSERT stops the test here because out has no defined contents if
    // the call fails.
    ASSERT_EQ(slot<qz_aes_encrypt_fn>(QZ_SLOT_AES_ENCRYPT)(plain, out, 16, key), 1);
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);
    ASSERT_EQ(slot<qz_aes_decrypt_fn>(QZ_SLOT_AES_DECRYPT)(out, back, 16, key), 1);
    EXPECT_EQ(std::memcmp(back, plain, 16), 0);
    EXPECT_EQ(slot<qz_aes_encrypt_fn>(QZ_SLOT_AES_ENCRYPT)(plain, out, 15, key), 0);
    // -16 is a multiple of 16, so a block-size check alone would let it through; the sign has to
    // be tested too.
    EXPECT_EQ(slot<qz_aes_encrypt_fn>(QZ_SLOT_AES_ENCRYPT)(plain, out, -16, key), 0);

    uint8_t digest[16];
    slot<qz_md5_fn>(QZ_SLOT_MD5)("abc", 3, digest);
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(digest, abc, 16), 0);
}

// Unlike placeholders, these slots answer quietly: a null list, a count of zero and no match, with
// no box shown.
TEST_F(WsclientServices, TheTextListNeverExists) {
    EXPECT_EQ(slot<qz_text_list_fn>(QZ_SLOT_TEXT_LIST)(), nullptr);
    EXPECT_EQ(slot<qz_text_list_count_fn>(QZ_SLOT_TEXT_LIST_COUNT)(), 0);
    EXPECT_EQ(slot<qz_text_list_contains_fn>(QZ_SLOT_TEXT_LIST_CONTAINS)("x"), 0);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(WsclientServices, ConfigurationSlots) {
    slot<qz_config_set_fn>(QZ_SLOT_CONFIG_SET)("Config@tooltip", "12ab");
    EXPECT_STREQ(slot<qz_config_get_fn>(QZ_SLOT_CONFIG_GET)("Config@tooltip"), "12ab");
    EXPECT_EQ(slot<qz_config_get_fn>(QZ_SLOT_CONFIG_GET)("absent"), nullptr);
    const char* fallback = "d";
    // EXPECT_EQ on char pointers compares addresses, so this requires the caller's own fallback
    // pointer back, not a copy of its text.
    EXPECT_EQ(slot<qz_config_get_default_fn>(QZ_SLOT_CONFIG_GET_DEFAULT)("absent", fallback),
              fallback);
    // The number is read from the leading digits, so "12ab" gives 12; the default of 5 applies
    // when the key is absent.
    EXPECT_EQ(slot<qz_config_get_int_fn>(QZ_SLOT_CONFIG_GET_INT)("Config@tooltip", 5), 12);
    EXPECT_EQ(slot<qz_config_get_int_fn>(QZ_SLOT_CONFIG_GET_INT)("absent", 5), 5);
    slot<qz_config_save_fn>(QZ_SLOT_CONFIG_SAVE)();
    EXPECT_TRUE(config().local_saved());
    EXPECT_EQ(slot<qz_config_get_fn>(QZ_SLOT_CONFIG_GET)(nullptr), nullptr);
    // Exactly one box means that the null key was reported and that the lookups of an absent key
    // before it were silent.
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, error_text(err_null_pointer));
}

}  // namespace

namespace {

// A box that cannot be shown: the failure of telling the person is one more failure.
struct FailingPrompts : platform::RecordingPrompts {
    // Throwing here puts the exception inside the slot's own error reporting, the last place it
    // could slip out to the module.
    platform::Answer message_box(const platform::MessageBox&) override {
        throw std::runtime_error("no display");
    }
};

}  // namespace

// Whatever goes wrong inside the connection slots, a module gets their failure value back,
// never an exception.
TEST_F(WsclientServices, ConnectionSlotsLetNothingEscape) {
    FailingPrompts failing;
    platform::install_prompts(&failing);
    // No session: each slot fails and tries to tell the person, which fails too.
    EXPECT_EQ(slot<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION)(), nullptr);
    // The output starts with a known value so the check after the call can tell that a failed
    // lookup leaves the address text untouched.
    char ip[QZ_IP_TEXT_SIZE] = "x";
    uint16_t port = 7;
    EXPECT_EQ(slot<qz_lookup_server_fn>(QZ_SLOT_LOOKUP_SERVER)(nullptr, 1, ip, &port, nullptr), 0);
    EXPECT_STREQ(ip, "x");
    EXPECT_EQ(slot<qz_open_server_for_file_fn>(QZ_SLOT_OPEN_SERVER_FOR_FILE)(1, 2, "t"), nullptr);
    EXPECT_EQ(slot<qz_open_server_fn>(QZ_SLOT_OPEN_SERVER)(1, "t", 0), nullptr);
    // The failing prompts live on this test's stack, so the fixture's own must be installed again
    // before they go out of scope.
    platform::install_prompts(&prompts);
}
