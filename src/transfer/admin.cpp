/*
 * Sends administration requests to the work server and turns the replies into plain results. The
 * short requests build a body and pass it to one shared helper, which does a single exchange and
 * maps the reply code to 0 or -1. The statistics request handles errors the same way but also
 * decodes a record of variable length. The group server's address is read field by field from a
 * frame stream, and its failures are thrown to the caller.
 */
#include "transfer/admin.h"

#include <optional>
#include <vector>

#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/requests.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace transfer {

using wsclient::QZException;

namespace {

constexpr uint32_t admin_answer_limit = 1024;

// Shows a refusal's reason in an error box under "错误".
void show_reason(const std::string& reason) {
    platform::MessageBox box;
    box.text = reason;
    box.caption = platform::gbk("错误");
    box.icon = platform::Icon::error;
    platform::prompts().message_box(box);
}

// One administration request on a connection of its own: 0 when the answer's code is ok, the
// reason shown when it is refused (refused_code followed by a string), -1 otherwise.
int32_t admin_request(const std::string& body, int32_t ok_code, std::optional<int32_t> refused) {
    try {
        LockedConnection c(nullptr);
        Answer a = flat_exchange(c.socket(), body, admin_answer_limit);
        if (!a.arrived) return -1;
        // code() gives 0 for a body under 4 bytes; the size test keeps such a body from passing as
        // success if ok_code were 0.
        if (a.code() == ok_code && a.body.size() >= 4) return 0;
        // Any other code gives -1 without a box, and so does every refusal when refused is empty,
        // as admin_kind passes it.
        if (refused && a.code() == *refused) show_reason(a.reason());
        return -1;
    } catch (const QZException& e) {
        wsclient::show(e);
        return -1;
    }
}

}  // namespace

int32_t admin_text(std::string_view text) {
    BodyWriter w;
    w.int32(wsclient::msg::admin_request).string(text);
    return admin_request(w.bytes(), wsclient::msg::admin_reply_b, wsclient::msg::admin_reply_c);
}

int32_t admin_kind(int16_t kind) {
    BodyWriter w;
    w.int32(wsclient::msg::admin_7).int16(kind);
    return admin_request(w.bytes(), 8, std::nullopt);
}

int32_t admin_pair(int32_t a, int32_t b) {
    BodyWriter w;
    w.int32(wsclient::msg::admin_10).int32(a).int32(b);
    return admin_request(w.bytes(), 11, 12);
}

int32_t admin_mode(int32_t mode, int32_t a, int32_t b) {
    BodyWriter w;
    w.int32(wsclient::msg::admin_3).int32(mode).int32(a).int32(b);
    return admin_request(w.bytes(), 4, 5);
}

int32_t server_statistics(qz_statistics* record) {
    if (!record) return -1;
    try {
        LockedConnection c(nullptr);
        BodyWriter w;
        w.int32(wsclient::msg::admin_13);
        Answer a = flat_exchange(c.socket(), w.bytes(), 4096);
        if (!a.arrived || a.code() != wsclient::msg::admin_13) return -1;
        // A body under 4 bytes has code 0 and was turned away above, so the subtraction cannot
        // wrap.
        wsclient::BodyReader in(a.body.data() + 4, a.body.size() - 4);
        qz_statistics got{};
        for (auto& v : got.head) v = in.int32();
        // The count sizes an allocation, so it is first held against the bytes left: with 160
        // remaining, 10 entries pass and 11 throw.
        int32_t n = in.int32();
        // Each entry takes at least 16 bytes of the answer.
        if (n < 0 || static_cast<size_t>(n) > in.remaining() / 16) wsclient::throw_msg_error();
        // Entries and tail are decoded into locals first. A malformed answer then throws before
        // the caller's array is allocated, and record stays untouched.
        std::vector<qz_statistics_entry> entries(static_cast<size_t>(n));
        for (auto& e : entries) {
            copy_field(e.text, sizeof e.text, in.string());
            for (auto& v : e.values) v = in.int32();
        }
        for (auto& v : got.tail) v = in.int32();
        got.entry_count = n;
        got.entries = new_array<qz_statistics_entry>(entries.size());
        if (n > 0 && !got.entries) throw QZException(wsclient::err_no_resources);
        for (size_t i = 0; i < entries.size(); ++i) got.entries[i] = entries[i];
        *record = got;
        return 0;
    } catch (const QZException& e) {
        wsclient::show(e);
        return -1;
    }
}

GroupServerAddress group_server_address() {
    LockedConnection c(nullptr);
    wsclient::FrameStream s(c.socket(), 4096);
    return wsclient::abort_as_broken([&] {
        s.write_int32(wsclient::msg::admin_14);
        s.flush();
        // Under any other code the string that follows is taken as the server's reason.
        if (s.read_int32() != wsclient::msg::admin_14) throw QZException(0, s.read_string());
        GroupServerAddress g;
        s.read_string(g.address);
        g.port = s.read_int32();
        g.udp_port = s.read_int32();
        return g;
    });
}

}  // namespace transfer
