/*
 * Encodes and decodes big-endian integers, length-prefixed strings and two container types over
 * stream buffers, and keeps the table that turns a type code into a new object. A dynamic value is
 * written as its code followed by its body; reading takes the code, asks the registered factory
 * for an object and lets that object read its own body. Nothing in the stream marks where a field
 * starts, so fields must be read in the order they were written.
 */
#include "qzrt/dynamic.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "qzrt/errors.h"

namespace qzrt {

void IStreamReader::read(void* bytes, std::size_t n) {
    buffer_->read(bytes, n);
}

std::uint8_t IStreamReader::read_byte() {
    std::uint8_t b;
    read(&b, 1);
    return b;
}

std::int16_t IStreamReader::read_short() {
    std::uint8_t b[2];
    read(b, 2);
    // The first byte is the high one: FF FE gives 0xFFFE, which the cast turns into -2.
    return static_cast<std::int16_t>((b[0] << 8) | b[1]);
}

std::int32_t IStreamReader::read_int() {
    std::uint8_t b[4];
    read(b, 4);
    // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach the
    // sign bit. 00 00 01 02 gives 258.
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
}

namespace {
// Grows with what actually arrives, so a hostile length cannot force a huge allocation.
template <class Bytes>
Bytes read_growing(IStreamReader& r, std::size_t n) {
    Bytes out;
    std::size_t got = 0;
    while (got < n) {
        // Starts with at most 4096 bytes, then at most doubles what has arrived: n = 20000 is read
        // as 4096, 4096, 8192 and 3616.
        const std::size_t step = std::min(n - got, std::max<std::size_t>(got, 4096));
        out.resize(got + step);
        r.read(out.data() + got, step);
        got += step;
    }
    return out;
}
}  // namespace

std::vector<std::uint8_t> IStreamReader::read_bytes(std::size_t n) {
    return read_growing<std::vector<std::uint8_t>>(*this, n);
}

std::string IStreamReader::read_string() {
    const std::int32_t length = read_int();
    if (length <= 0) return {};
    return read_growing<std::string>(*this, static_cast<std::size_t>(length));
}

void IStreamWriter::write(const void* bytes, std::size_t n) {
    buffer_->write(bytes, n);
}

void IStreamWriter::flush() {
    buffer_->flush();
}

void IStreamWriter::write_byte(int v) {
    const auto b = static_cast<std::uint8_t>(v);
    write(&b, 1);
}

void IStreamWriter::write_short(int v) {
    // Only the low 16 bits are written: 70000 (0x11170) goes out as 11 70 and reads back as 4464.
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    write(b, 2);
}

void IStreamWriter::write_int(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u >> 24),
                               static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    write(b, 4);
}

void IStreamWriter::write_string(const std::string& s) {
    // A longer text could get a negative length, which read_string takes as empty, so the text's
    // bytes would be read as the next fields.
    if (s.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("IStreamWriter.write_string");
    write_int(static_cast<std::int32_t>(s.size()));
    write(s.data(), s.size());
}

void CMapData::serialize(IStreamWriter& writer) const {
    writer.write_int(static_cast<std::int32_t>(size()));
    // Pairs go out in key order, so maps with equal contents give identical bytes.
    for (const auto& [k, v] : *this) {
        writer.write_string(k);
        writer.write_string(v);
    }
}

void CMapData::deserialize(IStreamReader& reader) {
    clear();
    const std::int32_t n = reader.read_int();
    // A negative count runs no iteration and leaves the map empty.
    for (std::int32_t i = 0; i < n; ++i) {
        // Two separate statements fix the order, key before value; as arguments of one call their
        // order would be unspecified.
        std::string key = reader.read_string();
        std::string value = reader.read_string();
        // A repeated key throws instead of overwriting; the pairs read before it stay in the map.
        if (!emplace(std::move(key), std::move(value)).second)
            throw std::runtime_error("Already exists key");
    }
}

std::string& CMapData::at(const std::string& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("CMapData.at(" + key + ")");
    return it->second;
}

const std::string& CMapData::at(const std::string& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("CMapData.at(" + key + ")");
    return it->second;
}

void CVectorData::serialize(IStreamWriter& writer) const {
    writer.write_int(static_cast<std::int32_t>(size()));
    for (const auto& s : *this) writer.write_string(s);
}

void CVectorData::deserialize(IStreamReader& reader) {
    clear();
    // No reserve from the count: it comes from the peer.
    const std::int32_t n = reader.read_int();
    for (std::int32_t i = 0; i < n; ++i) push_back(reader.read_string());
}

void write_dynamic(IStreamWriter& writer, const ISerialDynamic* value) {
    if (value == nullptr) {
        writer.write_int(0);
        return;
    }
    writer.write_int(value->type_code());
    value->serialize(writer);
}

std::unique_ptr<ISerialDynamic> read_dynamic(IStreamReader& reader) {
    const std::int32_t code = reader.read_int();
    if (code == 0) return nullptr;
    std::unique_ptr<IDynamic> made = create_dynamic(code);
    if (!made) throw std::runtime_error("Unsupport dynamic type (" + std::to_string(code) + ")");
    // Factories promise only an IDynamic. If the object cannot be serialized the cast gives null,
    // and made still owns and frees it when the exception leaves.
    auto* serial = dynamic_cast<ISerialDynamic*>(made.get());
    if (serial == nullptr) throw bad_convert("Need implemente ISerialization");
    made.release();
    std::unique_ptr<ISerialDynamic> value(serial);
    // If the body fails to read, value frees the partly filled object.
    value->deserialize(reader);
    return value;
}

namespace {

struct registry {
    std::mutex lock;
    std::map<int, dynamic_factory> factories;

    // Entering the built-in codes during construction means a later register_dynamic for 1 or 2
    // finds the code taken and throws.
    registry() {
        factories[CMapData::code] = [] { return std::make_unique<CMapData>(); };
        factories[CVectorData::code] = [] { return std::make_unique<CVectorData>(); };
    }

    static registry& get() {
        static registry* r = new registry;  // kept to the end: values may be read at exit
        return *r;
    }
};

}  // namespace

void register_dynamic(int code, dynamic_factory factory) {
    auto& r = registry::get();
    std::lock_guard<std::mutex> g(r.lock);
    // On a duplicate code emplace leaves the existing factory in place.
    if (!r.factories.emplace(code, std::move(factory)).second) {
        char text[64];
        std::snprintf(text, sizeof text, "Dynamic registe error, code is 0x%08x",
                      static_cast<unsigned>(code));
        throw std::runtime_error(text);
    }
}

std::unique_ptr<IDynamic> create_dynamic(int code) {
    auto& r = registry::get();
    dynamic_factory f;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.factories.find(code);
        if (it == r.factories.end()) return nullptr;
        // The factory is copied here and run after the lock is released, so it may itself call
        // create_dynamic or register_dynamic without deadlocking on this non-recursive mutex.
        f = it->second;
    }
    // An empty factory gives null just as an unknown code does, so read_dynamic reports both as
    // unsupported.
    return f ? f() : nullptr;
}

}  // namespace qzrt
