// What the remote-SQL requests share: flat requests sized before they are sent, the reply
// buffer, and the errors of a reply that is not understood.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/handles.h"
#include "wsclient/query.h"

namespace wsclient {

[[noreturn]] inline void bad_index() {
    throw QZException(err_bad_index);
}
// The object behind a handle the caller passed; bad index when the table has none.
template <class T>
T& known(const HandleTable<T>& table, int32_t handle) {
    T* object = table.find(handle);
    if (!object) bad_index();
    return *object;
}
[[noreturn]] inline void bad_reply() {
    throw QZException(-1, "IMsgBase err");
}

// A flat request, sized exactly, refused before anything is opened or sent when it would
// not fit the buffer.
class FlatRequest {
  public:
    explicit FlatRequest(size_t size) {
        if (size > query_buffer_size)
            throw QZException(err_sql, platform::gbk("SQL 请求超过 2 MB 的缓冲区，未发送"));
        bytes_.resize(size);
    }
    FlatRequest& i32(int32_t v) { return pos_ += put_int32(bytes_.data() + pos_, v), *this; }
    FlatRequest& i16(int16_t v) { return pos_ += put_int16(bytes_.data() + pos_, v), *this; }
    FlatRequest& str(std::string_view s) {
        return pos_ += put_string(bytes_.data() + pos_, s), *this;
    }
    void send(int socket) const {
        send_frame(socket, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

inline size_t wire_size(std::string_view s) {
    return 4 + s.size();
}

// Receives reply frames into one buffer of query_buffer_size.
class ReplyBuffer {
  public:
    ReplyBuffer() : buffer_(std::make_unique<uint8_t[]>(query_buffer_size)) {}
    // The next frame's body; application error 2 when none arrives or it is too long.
    std::span<const uint8_t> next(int socket) {
        int n = recv_frame(socket, buffer_.get(), static_cast<uint32_t>(query_buffer_size));
        if (n <= 0) throw QZException(err_connection_broken);
        return {buffer_.get(), static_cast<size_t>(n)};
    }

  private:
    std::unique_ptr<uint8_t[]> buffer_;
};

inline FlatRequest plain_request(int32_t code, std::string_view scope, std::string_view division,
                                 std::string_view sql) {
    FlatRequest r(4 + wire_size(division) + wire_size(scope) + wire_size(sql) + 2);
    r.i32(code).str(division).str(scope).str(sql).i16(0);
    return r;
}

}  // namespace wsclient
