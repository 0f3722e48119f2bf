/*
 * Asks a server for its directory or its divisions and parses the answer. One template per list
 * does the parsing for both a live stream and a body already in memory. The fetch functions open a
 * connection, send the request and run the matching stream reader.
 */
#include "wsclient/server_list.h"

#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/messages.h"

namespace wsclient {
namespace {

// One reading interface over a stream and over a flat body.
struct StreamSource {
    FrameStream& s;
    int32_t int32() { return s.read_int32(); }
    int16_t int16() { return s.read_int16(); }
    uint8_t byte() { return s.read_byte(); }
    std::string string() { return s.read_string(); }
};

// Fields must be read in exactly this order, as the wire carries no names or offsets.
template <class Source>
std::vector<DirectoryEntry> directory_from(Source in) {
    int32_t count = in.int32();
    if (count < 0) throw QZException(err_unknown);
    // Grown as records arrive, never reserved from what the peer announces.
    std::vector<DirectoryEntry> list;
    for (int32_t i = 0; i < count; ++i) {
        DirectoryEntry e;
        e.server_id = in.int32();
        e.name = in.string();
        e.ip = in.string();
        e.text = in.string();
        // A port above 32767 arrives negative: 40000 is read as -25536, and the cast restores it.
        e.port = static_cast<uint16_t>(in.int16());
        e.port2 = static_cast<uint16_t>(in.int16());
        list.push_back(std::move(e));
    }
    return list;
}

template <class Source>
std::vector<DivisionEntry> divisions_from(Source in) {
    std::vector<DivisionEntry> list;
    // The byte that ends the list is consumed too.
    while (in.byte() == 1) {
        DivisionEntry e;
        e.code = in.string();
        e.name = in.string();
        list.push_back(std::move(e));
    }
    return list;
}

// The list is returned by value, so it outlives the stream and connection, which end here.
template <class Read>
auto fetch(const std::string& ip, uint16_t port, Read read) {
    WorkConnection c(ip, port);
    c.open_unlogged();
    send_list_request(c.socket_handle());
    FrameStream s(c.socket_handle(), list_reply_capacity);
    return abort_as_broken([&] { return read(s); });
}

}  // namespace

void send_list_request(int socket) {
    // Four bytes of message code and two of command; put_int32 returns how far it wrote, which
    // places the second field.
    uint8_t body[6];
    put_int16(body + put_int32(body, msg::session_control),
              static_cast<int16_t>(SessionCommand::list));
    send_frame(socket, body, sizeof body);
}

std::vector<DirectoryEntry> read_directory_list(FrameStream& in) {
    return directory_from(StreamSource{in});
}
std::vector<DivisionEntry> read_division_list(FrameStream& in) {
    return divisions_from(StreamSource{in});
}
std::vector<DirectoryEntry> read_directory_list(BodyReader& in) {
    // The explicit reference type makes the caller's own reader advance; deduction would pass a
    // copy.
    return directory_from<BodyReader&>(in);
}
std::vector<DivisionEntry> read_division_list(BodyReader& in) {
    return divisions_from<BodyReader&>(in);
}

std::vector<DirectoryEntry> fetch_directory(const std::string& ip, uint16_t port) {
    return fetch(ip, port, [](FrameStream& s) { return read_directory_list(s); });
}

std::vector<DivisionEntry> fetch_divisions(const std::string& ip, uint16_t port) {
    return fetch(ip, port, [](FrameStream& s) { return read_division_list(s); });
}

}  // namespace wsclient
