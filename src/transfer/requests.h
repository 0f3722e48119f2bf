// What the plain request services share: the connection in use under its lock, the buffer
// size the configuration prescribes, one flat exchange, and the arrays handed to callers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/exchange.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"

namespace transfer {

// wsclient::max_trans_bytes() as the unsigned size the flat exchanges take.
uint32_t max_trans();

// The caller's connection or one of its own, locked for the whole exchange.
class LockedConnection {
  public:
    explicit LockedConnection(wsclient::WorkConnection* given) : use_(given), lock_(use_.get()) {}
    wsclient::WorkConnection& get() { return use_.get(); }
    int socket() const { return use_.socket(); }

  private:
    ConnectionInUse use_;
    wsclient::RequestLock lock_;
};

// Encodes m into a buffer of capacity bytes (-1 "IMsgBase err" when it does not fit), sends it
// as one frame and receives the answer into a buffer of the same size.
Answer flat_exchange(int socket, const wsclient::IMsgBase& m, uint32_t capacity);
// Sends body as one frame and receives the answer (at most capacity bytes); a body longer
// than capacity is -1 "IMsgBase err", and nothing is sent.
Answer flat_exchange(int socket, const std::string& body, uint32_t capacity);

// Arrays handed to callers and modules: zero-filled, released with release_array whatever
// their element type. Null for a count of 0.
template <class T>
T* new_array(size_t count) {
    return count ? static_cast<T*>(std::calloc(count, sizeof(T))) : nullptr;
}
inline void release_array(void* array) {
    std::free(array);
}

// Copies text into a fixed field of size bytes, cut to size - 1 and zero-terminated.
void copy_field(char* field, size_t size, std::string_view text);

// A body built field by field in the wire's encodings.
class BodyWriter {
  public:
    BodyWriter& int32(int32_t v);
    BodyWriter& int16(int16_t v);
    BodyWriter& string(std::string_view s);
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

}  // namespace transfer
