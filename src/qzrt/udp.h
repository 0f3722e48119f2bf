// The datagram exchanged with the group server: a command and one dynamic value behind a
// header with magic, version, length, salt and an additive checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qzrt/dynamic.h"
#include "qzrt/sockets.h"

namespace qzrt {

class CUdpPackage : public ISerialization {
  public:
    static constexpr std::uint8_t magic[4] = {'Q', 'Z', 'M', 'R'};
    static constexpr std::size_t header_size = 12;
    static constexpr std::size_t body_capacity = 4096;

    CUdpPackage() = default;
    explicit CUdpPackage(std::int16_t command) : command_(command) {}
    ~CUdpPackage() override;
    CUdpPackage(const CUdpPackage&) = delete;
    CUdpPackage& operator=(const CUdpPackage&) = delete;

    void serialize(IStreamWriter& writer) const override;
    // Rejects a wrong magic, version or checksum; then owns the payload it read.
    void deserialize(IStreamReader& reader) override;

    std::int16_t command() const { return command_; }
    void set_command(std::int16_t c) { command_ = c; }

    ISerialDynamic* payload() const { return payload_; }
    bool owns_payload() const { return owns_; }
    // A value: owned from now on (an owned previous value is deleted). None: ownership of the
    // current value goes back to the caller, who must keep it alive while the package uses it.
    void set_payload(ISerialDynamic* value);
    // Hands the value over and forgets it; the caller owns it if the package did.
    ISerialDynamic* take_payload();

  private:
    std::int16_t command_ = 0;
    ISerialDynamic* payload_ = nullptr;
    bool owns_ = false;
};

// Additive checksum over length, version, reserved, magic, salt and body bytes.
std::uint16_t udp_checksum(std::uint16_t total, std::uint8_t version, std::uint8_t reserved,
                           const std::uint8_t* salt, const std::uint8_t* body, std::size_t n);

// Sends one package; the payload stays the caller's. The datagram is built in buffer.
void send_package(CUdpSock& socket, const char* host, std::uint16_t port, std::int16_t command,
                  ISerialDynamic* payload, void* buffer, std::size_t capacity);
// The same to an address already resolved.
void send_package(CUdpSock& socket, const sockaddr_in& address, std::int16_t command,
                  ISerialDynamic* payload, void* buffer, std::size_t capacity);

}  // namespace qzrt
