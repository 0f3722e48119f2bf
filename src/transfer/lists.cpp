/*
 * Sends list queries and small requests over a work connection and turns the answers into arrays,
 * strings or plain results for the caller. The stream requests write their code in a frame of its
 * own, then the parameters in a second one if there are any, and read the answer from the same
 * stream. Entries are gathered in a vector first and copied to the caller's array once the answer
 * is complete, so a failure midway leaves the out parameters untouched. request_116 and
 * request_117 use one flat request and answer instead. The presence handler is the one piece of
 * shared state and has its own mutex.
 */
#include "transfer/lists.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "transfer/requests.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"

namespace transfer {

using wsclient::FrameStream;
using wsclient::QZException;
using wsclient::shown_or;
using wsclient::WorkConnection;

namespace {

// The caller's connection without its lock (the caller holds it), or one of its own.
class UnlockedConnection {
  public:
    // No lock is taken here, so a caller who passes a connection must hold its lock for the whole
    // exchange, or frames of two requests could mix.
    explicit UnlockedConnection(WorkConnection* given) : use_(given) {}
    int socket() const { return use_.socket(); }

  private:
    ConnectionInUse use_;
};

// Runs a stream exchange; an aborted stream is a broken connection.
template <class F>
auto streamed(int socket, uint32_t capacity, F&& f) {
    // The stream lives for one exchange and is gone when f returns, so f must return values and no
    // reference into it.
    FrameStream s(socket, static_cast<int32_t>(capacity));
    return wsclient::abort_as_broken([&] { return f(s); });
}

// The count of a list answer; the entries themselves are read as they arrive, so a large
// count costs nothing before the bytes are there.
int32_t list_count(FrameStream& s) {
    int32_t n = s.read_int32();
    // A negative count would pass the callers' loops as an empty list, so it is treated as a bad
    // message instead.
    if (n < 0) wsclient::throw_msg_error();
    return n;
}

// Copies the entries into an array that then belongs to the caller. The bytes are copied with
// memcpy, so T must be a plain struct without owning members.
template <class T>
bool hand_out(std::vector<T>& entries, T** out, int32_t* count) {
    T* array = new_array<T>(entries.size());
    // A null array is a failure only when there are entries to hold; for an empty list it is
    // accepted and the count is 0.
    if (!entries.empty() && !array) throw QZException(wsclient::err_no_resources);
    if (!entries.empty()) std::memcpy(array, entries.data(), entries.size() * sizeof(T));
    if (out) {
        *out = array;
    } else {
        // A caller who wants just the count passes no out, and the array would otherwise leak.
        release_array(array);
    }
    if (count) *count = static_cast<int32_t>(entries.size());
    return true;
}

// Guards presence_handler, which one thread may replace while another runs presence_query.
std::mutex presence_mutex;
PresenceHandler presence_handler;

}  // namespace

bool list_servers(WorkConnection* conn, qz_server_entry** out, int32_t* count) {
    return shown_or(false, [&] {
        UnlockedConnection c(conn);
        return streamed(c.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::list_servers);
            s.flush();
            std::vector<qz_server_entry> entries;
            for (int32_t i = 0, n = list_count(s); i < n; ++i) {
                // Zeroed first, so that bytes the fields below do not fill reach the caller as
                // zeros and not as leftovers of the stack.
                qz_server_entry e{};
                e.first = s.read_int32();
                copy_field(e.text, sizeof e.text, s.read_string());
                e.second = s.read_int32();
                entries.push_back(e);
            }
            return hand_out(entries, out, count);
        });
    });
}

bool keyed_list(WorkConnection* conn, int32_t key, qz_keyed_entry** out, int32_t* count) {
    return shown_or(false, [&] {
        UnlockedConnection c(conn);
        return streamed(c.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::keyed_list);
            s.flush();
            // The key follows in a second frame, after the one with the code. The two flushes mark
            // that border and must not be merged.
            s.write_int32(key);
            s.flush();
            std::vector<qz_keyed_entry> entries;
            for (int32_t i = 0, n = list_count(s); i < n; ++i) {
                qz_keyed_entry e{};
                copy_field(e.key, sizeof e.key, s.read_string());
                copy_field(e.text, sizeof e.text, s.read_string());
                entries.push_back(e);
            }
            return hand_out(entries, out, count);
        });
    });
}

bool list_query(WorkConnection* conn, int32_t a, std::string_view text, int32_t b, int32_t c,
                int32_t d, qz_list_entry** out, int32_t* count) {
    return shown_or(false, [&] {
        UnlockedConnection cn(conn);
        return streamed(cn.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::list_query);
            s.flush();
            s.write_int32(a);
            s.write_string(text);
            s.write_int32(b);
            s.write_int32(c);
            s.write_int32(d);
            s.flush();
            std::vector<qz_list_entry> entries;
            for (int32_t i = 0, n = list_count(s); i < n; ++i) {
                qz_list_entry e{};
                // These numbers come before the two texts, and as many are read as the array has
                // places: changing its size in the struct changes what is read from the wire.
                for (auto& v : e.values) v = s.read_int32();
                copy_field(e.text1, sizeof e.text1, s.read_string());
                copy_field(e.text2, sizeof e.text2, s.read_string());
                entries.push_back(e);
            }
            return hand_out(entries, out, count);
        });
    });
}

// Replaces the handler for later queries; an empty one turns the calls off. A query that has
// already taken its copy still calls the old one.
void set_presence_handler(PresenceHandler handler) {
    std::lock_guard g(presence_mutex);
    presence_handler = std::move(handler);
}

// The stream must stand at the count of the list, with nothing of the answer read yet.
std::vector<qz_presence_entry> read_presence_entries(FrameStream& s) {
    std::vector<qz_presence_entry> entries;
    for (int32_t i = 0, n = list_count(s); i < n; ++i) {
        qz_presence_entry e{};
        e.server_id = s.read_int32();
        copy_field(e.division, sizeof e.division, s.read_string());
        e.user_id = s.read_int32();
        e.state = s.read_int32();
        entries.push_back(e);
    }
    return entries;
}

bool presence_query(WorkConnection* conn, std::string_view text, int32_t value) {
    return shown_or(false, [&] {
        UnlockedConnection c(conn);
        // The whole list is read before the handler is called, so a slow or throwing handler
        // cannot leave the answer half read.
        auto entries = streamed(c.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::presence_query);
            s.flush();
            s.write_string(text);
            s.write_int32(value);
            s.flush();
            return read_presence_entries(s);
        });
        // The handler is copied under the mutex and called without it, so that it may call
        // set_presence_handler itself without a deadlock.
        PresenceHandler handler;
        {
            std::lock_guard g(presence_mutex);
            handler = presence_handler;
        }
        if (handler)
            for (const auto& e : entries)
                if (e.state == 1) handler(e);
        return true;
    });
}

bool string_list(WorkConnection* conn, std::string_view a, std::string_view b,
                 const std::vector<std::string>& texts, char*** out, int32_t* count) {
    return shown_or(false, [&] {
        // This request takes the locking kind of connection, unlike the list queries above, which
        // leave the lock to their caller.
        LockedConnection c(conn);
        auto got = streamed(c.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::string_list);
            s.flush();
            s.write_string(a);
            s.write_string(b);
            s.write_int32(static_cast<int32_t>(texts.size()));
            for (const auto& t : texts) s.write_string(t);
            s.flush();
            std::vector<std::string> answer;
            for (int32_t i = 0, n = list_count(s); i < n; ++i) answer.push_back(s.read_string());
            return answer;
        });
        // One place more than there are texts, for the null pointer that ends the list: three
        // texts take four places. An empty answer still needs one, so null here is a failure,
        // unlike in hand_out.
        char** array = new_array<char*>(got.size() + 1);
        if (!array) throw QZException(wsclient::err_no_resources);
        for (size_t i = 0; i < got.size(); ++i) {
            // The extra byte is for the closing zero. Neither it nor the final null pointer is
            // written here, so both rest on new_array returning zeroed memory.
            array[i] = new_array<char>(got[i].size() + 1);
            if (!array[i]) {
                // The places not filled yet are null, so the release stops at the first of them
                // and frees just the texts made so far.
                release_string_list(array);
                throw QZException(wsclient::err_no_resources);
            }
            std::memcpy(array[i], got[i].data(), got[i].size());
        }
        if (out) {
            *out = array;
        } else {
            release_string_list(array);
        }
        if (count) *count = static_cast<int32_t>(got.size());
        return true;
    });
}

void release_string_list(char** texts) {
    if (!texts) return;
    // The list carries no count: the first null pointer ends it, so a caller must not clear a
    // place in the middle, or the texts behind it would leak.
    for (char** p = texts; *p; ++p) release_array(*p);
    release_array(texts);
}

bool keyed_message(WorkConnection* conn, int32_t code,
                   const std::map<std::string, std::string>& pairs) {
    return shown_or(false, [&] {
        LockedConnection c(conn);
        return streamed(c.socket(), max_trans(), [&](FrameStream& s) {
            s.write_int32(code);
            s.flush();
            // The number of pairs goes first, then key and value in turn, in the map's sorted key
            // order.
            s.write_int32(static_cast<int32_t>(pairs.size()));
            for (const auto& [k, v] : pairs) {
                s.write_string(k);
                s.write_string(v);
            }
            s.flush();
            // The server confirms by sending the request's own code back. Any other number is
            // followed by a text with the reason, which goes out in the exception with code 0.
            if (s.read_int32() == code) return true;
            throw QZException(0, s.read_string());
        });
    });
}

std::optional<ForeignFileInfo> foreign_file_info(int32_t server_id, std::string_view text,
                                                 int32_t value) {
    wsclient::ConfigStore* config = wsclient::current_config();
    const std::string division = config ? config->get("division", "") : std::string();
    const int32_t user_id = config ? config->get_int("user_id", 0) : 0;
    try {
        // As open_server, but silent: this service shows nothing, not even a failed lookup.
        wsclient::ServerAddress where;
        if (!wsclient::lookup_server_or_throw(nullptr, server_id, where)) return std::nullopt;
        std::unique_ptr<WorkConnection> conn;
        // For the server this session works with, the attached connection serves; any other server
        // gets a connection of its own, opened with this user's division and id.
        if (server_id == (config ? config->get_int("workserver_id", -1) : -1)) {
            conn = wsclient::attached_connection();
        } else {
            conn = std::make_unique<WorkConnection>(where.ip, where.port);
            conn->open_foreign(config ? config->get_int("workserver_id", -1) : -1, division,
                               user_id);
        }
        wsclient::RequestLock lock(*conn);
        auto info = streamed(conn->socket_of(), max_trans(), [&](FrameStream& s) {
            s.write_int32(wsclient::msg::foreign_file_info);
            s.flush();
            s.write_string(text);
            s.write_int32(value);
            s.flush();
            // Stays empty when the server refuses, so the caller sees a refusal and a failed
            // exchange alike as no result.
            std::optional<ForeignFileInfo> r;
            if (s.read_int32() != wsclient::msg::foreign_file_info) {
                s.read_string();  // the reason, dropped
                return r;
            }
            r.emplace();
            // These two repeat the caller's arguments; the answer does not carry them.
            r->value = value;
            r->text = text;
            // The reads follow the order on the wire: four strings, two numbers, three strings.
            // Moving one of them shifts what all later fields receive.
            s.read_string(r->s1);
            s.read_string(r->s2);
            s.read_string(r->s3);
            s.read_string(r->s4);
            r->i1 = s.read_int32();
            r->i2 = s.read_int32();
            s.read_string(r->s5);
            s.read_string(r->s6);
            s.read_string(r->s7);
            return r;
        });
        return info;
    } catch (const std::exception&) {
        // bad_alloc and the like too: this service shows and throws nothing.
        return std::nullopt;
    } catch (const QZException&) {
        return std::nullopt;
    }
}

int32_t request_116(WorkConnection* conn, std::string_view text, int32_t value) {
    return shown_or(-1, [&] {
        LockedConnection c(conn);
        BodyWriter w;
        w.int32(wsclient::msg::request_116).string(text).int32(value);
        // The limit covers the whole body, code and value included, and is checked before anything
        // is sent.
        if (w.bytes().size() > 1024) wsclient::throw_msg_error();
        Answer a = flat_exchange(c.socket(), w.bytes(), 1024);
        // An answer that is absent or too short for a code gives -1, the same value as a failed
        // request.
        if (!a.arrived || a.body.size() < 4) return -1;
        return a.code();
    });
}

int32_t request_117(WorkConnection* conn, int64_t* a, int64_t* b) {
    return shown_or(-1, [&] {
        LockedConnection c(conn);
        BodyWriter w;
        w.int32(wsclient::msg::request_117);
        Answer answer = flat_exchange(c.socket(), w.bytes(), 1024);
        if (!answer.arrived || answer.body.size() < 4) return -1;
        wsclient::BodyReader in(answer.body.data(), answer.body.size());
        int32_t result = in.int32();
        // The two numbers are read only after a result of 1; with other results a and b keep what
        // the caller had in them.
        if (result == 1) {
            int64_t x = in.int64();
            // Read even when b is null, and both before either is stored, so that the position in
            // the body does not depend on which pointers were given.
            int64_t y = in.int64();
            if (a) *a = x;
            if (b) *b = y;
        }
        return result;
    });
}

bool request_118() {
    return shown_or(false, [&] {
        // With no connection given, this request runs on one that LockedConnection provides.
        LockedConnection c(nullptr);
        return streamed(c.socket(), 4096, [&](FrameStream& s) {
            s.write_int32(wsclient::msg::request_118);
            s.flush();
            if (s.read_int32() == wsclient::msg::request_118) return true;
            throw QZException(0, s.read_string());
        });
    });
}

}  // namespace transfer
