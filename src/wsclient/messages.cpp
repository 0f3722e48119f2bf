/*
 * Converts message objects to bytes and back, and runs the short request-and-reply exchanges built
 * on them. A message lists its fields once in fields(), and sizing, encoding, decoding and
 * field-by-field stream access all walk that list, so its order is the wire order. A poll sends
 * its request, reads a count and the server time, then chooses a decoder by the notice code.
 */
#include "wsclient/messages.h"

#include <limits>

#include "wsclient/errors.h"

namespace wsclient {
namespace {

// Inside the visitors decltype(field) is a reference such as std::string&; decay_t strips it so
// that the comparison can match.
template <class T>
constexpr bool is_text = std::is_same_v<std::decay_t<T>, std::string>;

// Walks the fields over a body without keeping them: the exact size, with every string
// length checked against what is there.
struct Measure {
    BodyReader reader;
    void operator()(const int32_t&) { reader.int32(); }
    void operator()(const std::string&) {
        int32_t n = reader.int32();
        // Tested before the cast, because a negative length would turn into a huge size_t.
        if (n < 0) throw_msg_error();
        reader.skip(static_cast<size_t>(n));
    }
};

}  // namespace

void throw_msg_error() {
    throw QZException(-1, "IMsgBase err");
}

template <class Derived>
size_t Shape<Derived>::body_size() const {
    // Each field costs 4 bytes, as a number or as a string's length prefix, plus the string's own
    // bytes. A PresenceNotice with division "000000" gives 4 + 10 + 4 + 4 = 22, and encode() needs
    // 26 with the code.
    size_t size = 0;
    self().fields([&](auto& field) {
        size += 4;
        if constexpr (is_text<decltype(field)>) size += field.size();
    });
    return size;
}

template <class Derived>
int Shape<Derived>::encode(uint8_t* buffer, int capacity) const {
    size_t need = body_size() + 4;
    // The sign test comes first, since a negative capacity cast to size_t would pass as enormous.
    // The last test keeps the returned length within int.
    if (capacity < 0 || static_cast<size_t>(capacity) < need ||
        need > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw_msg_error();
    uint8_t* p = buffer;
    p += put_int32(p, type);
    self().fields([&](auto& field) {
        if constexpr (is_text<decltype(field)>)
            p += put_string(p, field);
        else
            p += put_int32(p, field);
    });
    return static_cast<int>(p - buffer);
}

template <class Derived>
int Shape<Derived>::decode(const uint8_t* buffer, int length) {
    if (length < 0) throw_msg_error();
    // Size first, so that a short body leaves every field as it was.
    Measure measure{BodyReader(buffer, static_cast<size_t>(length))};
    self().fields(measure);
    BodyReader in(buffer, static_cast<size_t>(length));
    self().fields([&](auto& field) {
        if constexpr (is_text<decltype(field)>)
            field = in.string();
        else
            field = in.int32();
    });
    // The count of bytes consumed; bytes after the last field are accepted and left out of it.
    return static_cast<int>(static_cast<size_t>(length) - in.remaining());
}

// The member templates are defined only in this source file, so a new shape needs its own line
// here to link. NewFileNotice and FileOffer share the FileNotice one.
template class Shape<TaggedPair>;
template class Shape<OneValue>;
template class Shape<PresenceNotice>;
template class Shape<ChatMessage>;
template class Shape<FileNotice>;
template class Shape<SentFileRecord>;

void send_poll(FrameStream& s, std::string_view division, int32_t user_id) {
    s.write_int32(msg::poll);
    s.write_string(division);
    s.write_int32(user_id);
    s.flush();
}

namespace {

template <class M>
M decode_rest(const FrameStream& s) {
    // The notice code was already read from the stream, so type keeps the value set by the default
    // constructor, which matches the case that called this.
    M m;
    auto rest = s.rest_of_frame();
    m.decode(rest.data(), static_cast<int>(rest.size()));
    return m;
}

}  // namespace

PollReply read_poll_reply(FrameStream& s) {
    PollReply r;
    r.count = s.read_int32();
    r.server_time = s.read_int32();
    // With a count of 0 no code is read, and notice stays monostate.
    if (r.count == 0) return r;
    int32_t code = s.read_int32();
    switch (code) {
        case msg::chat_message: {
            ChatMessage m;
            read_fields(s, m);
            r.notice = std::move(m);
            break;
        }
        case msg::presence:
            r.notice = decode_rest<PresenceNotice>(s);
            break;
        case msg::files_changed:
            r.notice = decode_rest<OneValue>(s);
            break;
        case msg::new_file:
            r.notice = decode_rest<NewFileNotice>(s);
            break;
        case msg::files_changed_2:
            r.notice = decode_rest<TaggedPair>(s);
            break;
        case msg::logged_in_elsewhere:
            r.notice = LoggedInElsewhere{s.read_string()};
            break;
        case msg::forced_logout:
            r.notice = ForcedLogout{};
            break;
        default:
            r.notice = UnknownNotice{code};
            break;
    }
    // One notice a reply: whatever its decoder left of the frame belongs to this reply,
    // never to the next one.
    s.discard_rest_of_frame();
    return r;
}

PollReply poll(FrameStream& s, std::string_view division, int32_t user_id) {
    send_poll(s, division, user_id);
    return read_poll_reply(s);
}

int32_t keep_alive(FrameStream& s) {
    s.write_int32(msg::keep_alive);
    s.flush();
    return s.read_int32();
}

int32_t send_chat_message(FrameStream& s, ChatMessage& m) {
    s.write_int32(msg::chat_message);
    s.flush();
    write_fields(s, m);
    s.flush();
    int32_t status = s.read_int32();
    // The time is read only after status 1; with another status m.time keeps the value that was
    // sent.
    if (status == 1) m.time = s.read_int32();
    return status;
}

bool server_lookup(FrameStream& s, int32_t server_id, ServerAddress& out) {
    s.write_int32(msg::server_lookup);
    s.flush();
    s.write_int32(server_id);
    s.flush();
    if (s.read_int32() != server_id) return false;
    ServerAddress a;
    s.read_string(a.ip);
    // Port 40000 arrives as the int16 -25536, and the cast brings back 40000.
    a.port = static_cast<uint16_t>(s.read_int16());
    a.value = s.read_int32();
    // Assigned after the last read, so a mismatched id or a throwing read leaves out untouched.
    out = std::move(a);
    return true;
}

}  // namespace wsclient
