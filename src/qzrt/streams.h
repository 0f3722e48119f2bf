// Byte-stream buffers: memory buffers and length-prefixed packets over a TCP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qzrt {

class ICloseable {
  public:
    virtual ~ICloseable() = default;
    virtual void close() {}
};

class IInStreamBuf : public ICloseable {
  public:
    // Delivers exactly n bytes or throws.
    virtual void read(void* out, std::size_t n) = 0;
};

class IInStreamFilter : public IInStreamBuf {
  public:
    explicit IInStreamFilter(IInStreamBuf* inner) : inner_(inner) {}
    IInStreamBuf* inner() const { return inner_; }

  protected:
    IInStreamBuf* inner_;  // not owned
};

class IOutStreamBuf : public ICloseable {
  public:
    // Takes all n bytes or throws.
    virtual void write(const void* bytes, std::size_t n) = 0;
    virtual void flush() {}
    virtual void reset() {}
};

class IOutStreamFilter : public IOutStreamBuf {
  public:
    explicit IOutStreamFilter(IOutStreamBuf* inner) : inner_(inner) {}
    IOutStreamBuf* inner() const { return inner_; }

  protected:
    IOutStreamBuf* inner_;  // not owned
};

// Reads from a caller's block. A short read throws underflow_error and moves nothing.
class CInStreamBuf : public IInStreamBuf {
  public:
    CInStreamBuf(const void* block, std::size_t length);
    void read(void* out, std::size_t n) override;
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  private:
    const std::uint8_t* start_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// Writes into a caller's block. A write that does not fit throws overflow_error and writes
// nothing.
class COutStreamBuf : public IOutStreamBuf {
  public:
    COutStreamBuf(void* block, std::size_t capacity);
    void write(const void* bytes, std::size_t n) override;
    void reset() override { pos_ = start_; }
    std::size_t size() const { return static_cast<std::size_t>(pos_ - start_); }

  private:
    std::uint8_t* start_;
    std::uint8_t* pos_;
    std::uint8_t* end_;
};

// Receive until n bytes arrived: eof_error on close, timeout_error on the receive time-out.
void readn(int socket, void* buffer, std::size_t n);
// Send until all n bytes left; never raises SIGPIPE.
void writen(int socket, const void* bytes, std::size_t n);

// Reads the payloads of consecutive packets (int32 big-endian length, then the bytes) as one
// byte stream. Packets above the capacity are refused. The socket is not owned.
class CInSockStreamBuf : public IInStreamBuf {
  public:
    CInSockStreamBuf(int socket, std::size_t capacity);
    void read(void* out, std::size_t n) override;

  private:
    void receive_packet();

    int socket_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t packet_length_ = 0;
    std::size_t position_ = 0;
};

// Collects writes and sends them as one packet on flush, or as full packets when the buffer
// fills. The socket is not owned.
class COutSockStreamBuf : public IOutStreamBuf {
  public:
    COutSockStreamBuf(int socket, std::size_t capacity);
    void write(const void* bytes, std::size_t n) override;
    // Sends what is held as one packet, even when that is nothing.
    void flush() override;

  private:
    int socket_;
    std::size_t capacity_;
    // Four bytes of room for the length in front, so header and payload leave in one send.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t fill_ = 0;
};

}  // namespace qzrt
