/*
 * Packs a command and one dynamic value into a datagram and unpacks it again. serialize() builds
 * the body first, because the length written ahead of it must be known; deserialize() verifies the
 * checksum before it parses the body. The payload is a raw pointer with an ownership flag, which
 * lets send_package() borrow the caller's value for one call.
 */
#include "qzrt/udp.h"

#include <cstring>
#include <memory>
#include <string>

#include "qzrt/errors.h"
#include "qzrt/security.h"

namespace qzrt {

CUdpPackage::~CUdpPackage() {
    if (owns_) delete payload_;
}

void CUdpPackage::set_payload(ISerialDynamic* value) {
    if (value == nullptr) {
        // Only the flag is cleared: payload() still returns the value.
        owns_ = false;
        return;
    }
    // Setting the same pointer again must not free it, and a value that was not owned is left to
    // its owner.
    if (owns_ && payload_ != value) delete payload_;
    payload_ = value;
    owns_ = true;
}

ISerialDynamic* CUdpPackage::take_payload() {
    ISerialDynamic* p = payload_;
    payload_ = nullptr;
    owns_ = false;
    return p;
}

std::uint16_t udp_checksum(std::uint16_t total, std::uint8_t version, std::uint8_t reserved,
                           const std::uint8_t* salt, const std::uint8_t* body, std::size_t n) {
    // With total 16, version 1, reserved 0, a zero salt and body bytes 1 and 2, the sum is 16 + 1
    // + 330 for the magic + 3 = 350. Larger sums keep their low 16 bits.
    unsigned sum = total + version + reserved;
    for (std::uint8_t b : CUdpPackage::magic) sum += b;
    for (int i = 0; i < 4; ++i) sum += salt[i];
    for (std::size_t i = 0; i < n; ++i) sum += body[i];
    return static_cast<std::uint16_t>(sum);
}

void CUdpPackage::serialize(IStreamWriter& writer) const {
    std::uint8_t body[body_capacity];
    // A body above body_capacity throws while it is built, before anything has reached writer.
    COutStreamBuf out(body, sizeof body);
    IStreamWriter w(&out);
    w.write_short(command_);
    write_dynamic(w, payload_);

    const std::size_t n = out.size();
    // The 12 header bytes and 2 checksum bytes count too: a body of 10 gives 24.
    const auto total = static_cast<std::uint16_t>(n + header_size + 2);
    RandomBytes salt(4);
    const std::uint8_t version = 1, reserved = 0;
    writer.write(magic, sizeof magic);
    writer.write_byte(version);
    writer.write_byte(reserved);
    writer.write_short(total);
    writer.write(salt.data(), 4);
    writer.write(body, n);
    writer.write_short(udp_checksum(total, version, reserved, salt.data(), body, n));
}

void CUdpPackage::deserialize(IStreamReader& reader) {
    std::uint8_t m[4];
    reader.read(m, 4);
    if (std::memcmp(m, magic, 4) != 0) throw io_error("Invalid udp header");
    const std::uint8_t version = reader.read_byte();
    if (version != 1)
        throw io_error("Unsupport udp protocol version (" + std::to_string(version) + ")");
    const std::uint8_t reserved = reader.read_byte();
    const auto total = static_cast<std::uint16_t>(reader.read_short());
    std::uint8_t salt[4];
    reader.read(salt, 4);
    // The length field is 16 bits, so the body is at most 64 KiB whatever it says.
    const auto n = static_cast<std::uint16_t>(total - (header_size + 2));
    const std::vector<std::uint8_t> body = reader.read_bytes(n);
    const auto sum = static_cast<std::uint16_t>(reader.read_short());
    if (sum != udp_checksum(total, version, reserved, salt, body.data(), body.size()))
        throw io_error("Invalid udp checksum");

    CInStreamBuf in(body.data(), body.size());
    IStreamReader r(&in);
    command_ = r.read_short();
    // Parsed before the old payload is touched, so a throw here leaves payload_ and owns_ as they
    // were.
    std::unique_ptr<ISerialDynamic> value = read_dynamic(r);
    if (owns_ && payload_ != value.get()) delete payload_;
    payload_ = value.release();
    owns_ = payload_ != nullptr;
}

void send_package(CUdpSock& socket, const char* host, std::uint16_t port, std::int16_t command,
                  ISerialDynamic* payload, void* buffer, std::size_t capacity) {
    sockaddr_in address;
    set_address(host, port, address);
    send_package(socket, address, command, payload, buffer, capacity);
}

void send_package(CUdpSock& socket, const sockaddr_in& address, std::int16_t command,
                  ISerialDynamic* payload, void* buffer, std::size_t capacity) {
    COutStreamBuf out(buffer, capacity);
    IStreamWriter w(&out);
    {
        CUdpPackage package(command);
        package.set_payload(payload);
        // Give the caller's value back on every path, the throwing ones included.
        struct lend {
            CUdpPackage& p;
            // Runs before package is destroyed, because guard was declared later; otherwise the
            // package would delete the caller's value.
            ~lend() { p.set_payload(nullptr); }
        } guard{package};
        package.serialize(w);
    }
    // Reached only when the package fitted: too small a buffer throws overflow_error and nothing
    // is sent. 4110 bytes hold the largest package.
    socket.sendto(address, buffer, out.size());
}

}  // namespace qzrt
