// Encoded primitives, the two dynamic value kinds and the type registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qzrt/streams.h"

namespace qzrt {

class IStreamReader;
class IStreamWriter;

class ISerialization {
  public:
    virtual ~ISerialization() = default;
    // Writes the value's body.
    virtual void serialize(IStreamWriter& writer) const = 0;
    // Replaces the contents with a body read from the stream.
    virtual void deserialize(IStreamReader& reader) = 0;
};

class IDynamic {
  public:
    virtual ~IDynamic() = default;
    virtual int type_code() const = 0;
};

class ISerialDynamic : public ISerialization, public IDynamic {};

// Big-endian primitives over an input buffer (not owned).
class IStreamReader {
  public:
    explicit IStreamReader(IInStreamBuf* buffer) : buffer_(buffer) {}
    virtual ~IStreamReader() = default;
    virtual void read(void* bytes, std::size_t n);

    std::uint8_t read_byte();
    std::int16_t read_short();
    std::int32_t read_int();
    // A length of 0 or less reads as the empty string.
    std::string read_string();
    // Reads n bytes without allocating more than the stream has delivered so far.
    std::vector<std::uint8_t> read_bytes(std::size_t n);

    IInStreamBuf* buffer() const { return buffer_; }

  private:
    IInStreamBuf* buffer_;
};

// Big-endian primitives into an output buffer (not owned).
class IStreamWriter {
  public:
    explicit IStreamWriter(IOutStreamBuf* buffer) : buffer_(buffer) {}
    virtual ~IStreamWriter() = default;
    virtual void write(const void* bytes, std::size_t n);
    virtual void flush();
    // Lets a header go to a socket buffer and the body to a filter stacked on it.
    virtual void set_buffer(IOutStreamBuf* buffer) { buffer_ = buffer; }

    void write_byte(int v);
    void write_short(int v);
    void write_int(std::int32_t v);
    void write_string(const std::string& s);

    IOutStreamBuf* buffer() const { return buffer_; }

  private:
    IOutStreamBuf* buffer_;
};

// Text-to-text map, keys in bytewise order. Type code 1.
class CMapData : public ISerialDynamic, public std::map<std::string, std::string> {
  public:
    static constexpr int code = 1;
    using std::map<std::string, std::string>::map;
    CMapData() = default;

    int type_code() const override { return code; }
    void serialize(IStreamWriter& writer) const override;
    void deserialize(IStreamReader& reader) override;

    // Missing key: out_of_range "CMapData.at(<key>)".
    std::string& at(const std::string& key);
    const std::string& at(const std::string& key) const;
};

// List of texts in insertion order. Type code 2.
class CVectorData : public ISerialDynamic, public std::vector<std::string> {
  public:
    static constexpr int code = 2;
    using std::vector<std::string>::vector;
    CVectorData() = default;

    int type_code() const override { return code; }
    void serialize(IStreamWriter& writer) const override;
    void deserialize(IStreamReader& reader) override;
};

// Type code as int, then the body; none is the code 0 alone.
void write_dynamic(IStreamWriter& writer, const ISerialDynamic* value);
// None for code 0; the caller owns the result.
std::unique_ptr<ISerialDynamic> read_dynamic(IStreamReader& reader);

using dynamic_factory = std::function<std::unique_ptr<IDynamic>()>;
// Codes 1 and 2 are registered before first use; a code registered twice throws.
void register_dynamic(int code, dynamic_factory factory);
std::unique_ptr<IDynamic> create_dynamic(int code);

}  // namespace qzrt
