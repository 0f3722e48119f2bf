#include "group/requests.h"

#include <cstdlib>
#include <stdexcept>

#include "group/keys.h"
#include "qzrt/errors.h"
#include "qzrt/protected_streams.h"
#include "qzrt/security.h"
#include "qzrt/streams.h"

namespace group {

namespace {

// The server's refusal of a table request, with its text.
struct TableRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr std::size_t buffer_size = 8192;

// Header straight into the socket buffer, then the body as signed blocks; one flush sends
// all of it, normally as one packet.
template <class WriteHeader>
void send_signed(PooledConnection& c, WriteHeader&& header, const qzrt::ISerialization& body) {
    qzrt::COutSockStreamBuf out(c.socket, buffer_size);
    qzrt::IStreamWriter w(&out);
    header(w);
    // The writer still points at the raw socket buffer while the header is written; switching it
    // to the signing stream afterwards puts the body, and nothing before it, into signed blocks.
    qzrt::COutSignStream sign(&out, c.server_key.get(), c.client_key.get(), buffer_size, 0, 0);
    w.set_buffer(&sign);
    body.serialize(w);
    w.flush();
}

// Reads the reply's tagged value and flattens it.
std::unique_ptr<qzrt::CVectorData> read_value_reply(PooledConnection& c) {
    qzrt::CInSockStreamBuf in(c.socket, buffer_size);
    qzrt::CInSignStream verify(&in, c.server_key.get(), c.client_key.get());
    qzrt::IStreamReader r(&verify);
    auto value = qzrt::read_dynamic(r);
    auto out = std::make_unique<qzrt::CVectorData>();
    if (auto* map = dynamic_cast<qzrt::CMapData*>(value.get())) {
        for (const auto& [k, v] : *map) {
            out->push_back(k);
            out->push_back(v);
        }
    } else if (auto* list = dynamic_cast<qzrt::CVectorData*>(value.get())) {
        *out = *list;
    } else {
        // Thrown before the caller marks its lease done, so the connection is closed.
        throw std::runtime_error("group reply holds no map or list");
    }
    return out;
}

// Shared by the map and list forms, which differ only in the body they serialize. An exception
// between the lease and done() makes the lease close the connection.
std::unique_ptr<qzrt::CVectorData> value_request(std::int32_t code,
                                                 const qzrt::ISerialization& body,
                                                 ConnectionPool& p) {
    Lease c(p);
    std::string session = session_text();
    send_signed(
        *c,
        [&](qzrt::IStreamWriter& w) {
            w.write_int(code);
            w.write_string(session);
        },
        body);
    auto reply = read_value_reply(*c);
    c.done();
    return reply;
}

}  // namespace

void mkMapData(const qzrt::CVectorData& texts, qzrt::CMapData& map) {
    map.clear();
    // Written as i + 1 < size so that an empty list does not wrap around. An unpaired last text is
    // ignored: five texts give the pairs (0, 1) and (2, 3).
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (!map.emplace(texts[i], texts[i + 1]).second)
            throw std::runtime_error("mkMapData.insert");
    }
}

const std::string& GrpResult::getVal(int row, int column) const {
    if (column < 0 || column >= columns || row < 0 || row >= rows)
        throw std::out_of_range("GrpResult.getVal");
    // With 3 columns, row 2 and column 1 give 1 + 2 * 3 = 7. The casts come before the
    // multiplication so that large sizes do not overflow int.
    auto index = static_cast<std::size_t>(column) +
                 static_cast<std::size_t>(row) * static_cast<std::size_t>(columns);
    // Rows and columns are the server's claim and may exceed the cells it sent.
    if (index >= cells.size()) throw std::out_of_range("GrpResult.getVal");
    return cells[index];
}

int GrpResult::getInt(int row, int column, int fallback) const {
    const std::string& text = getVal(row, column);
    if (text.empty()) return fallback;
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
    // a good number. "12abc" gives 12, while "abc" and "3000000000" give the fallback.
    errno = 0;
    long v = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return fallback;
    return static_cast<int>(v);
}

// A non-zero status is followed by a text instead of a table. The refusal has its own type so that
// table_request can tell it from a reply that broke off. Columns come before rows in the stream,
// the reverse of the constructor's order.
std::unique_ptr<GrpResult> read_table(qzrt::IStreamReader& r) {
    if (std::int32_t status = r.read_int(); status != 0) throw TableRefusal(r.read_string());
    std::int32_t columns = r.read_int();
    std::int32_t rows = r.read_int();
    if (columns < 0 || rows < 0) throw qzrt::io_error("table_request: negative size");
    qzrt::CVectorData cells;
    cells.deserialize(r);
    return std::make_unique<GrpResult>(rows, columns, std::move(cells));
}

std::unique_ptr<qzrt::CVectorData> map_request(std::int32_t code, const qzrt::CMapData& request,
                                               ConnectionPool& p) {
    return value_request(code, request, p);
}

std::unique_ptr<qzrt::CVectorData> list_request(std::int32_t code, const qzrt::CVectorData& request,
                                                ConnectionPool& p) {
    return value_request(code, request, p);
}

std::unique_ptr<GrpResult> table_request(const std::string& load_type, qzrt::CMapData& request,
                                         ConnectionPool& p) {
    // Written into the caller's own map, replacing any "load_type" already there.
    request["load_type"] = load_type;
    Lease c(p);
    std::string session = session_text();
    send_signed(
        *c,
        [&](qzrt::IStreamWriter& w) {
            w.write_int(code::table);
            w.write_string(session);
        },
        request);
    qzrt::CInSockStreamBuf in(c->socket, buffer_size);
    qzrt::CInSignStream verify(&in, c->server_key.get(), c->client_key.get());
    qzrt::IStreamReader r(&verify);
    // Other exceptions pass this handler with the lease not done, since unread bytes may remain in
    // the connection.
    try {
        auto table = read_table(r);
        c.done();
        return table;
    } catch (const TableRefusal&) {
        c.done();  // a refusal, read to its end: the connection is fine
        throw;
    }
}

bool group_login(const std::string& user_sid, const std::string& user_dcode,
                 const std::string& user_dname, const std::string& user_id,
                 const std::string& user_code, const std::string& user_name, ConnectionPool& p) {
    try {
        // Waits for lent connections, so a caller that still holds a lease on this pool would
        // block forever. Closing comes before the key change so that no pooled connection keeps
        // the earlier key.
        p.close_all();
        qzrt::CMapData request{{"user_sid", user_sid},     {"user_dcode", user_dcode},
                               {"user_dname", user_dname}, {"user_id", user_id},
                               {"user_code", user_code},   {"user_name", user_name}};
        ensure_client_key();
        Lease c(p);
        // The server needs the public half of the client key, which only an RSA key can supply
        // here.
        auto* own = dynamic_cast<qzrt::CRsa*>(c->client_key.get());
        if (!own) return false;
        std::string modulus = own->modulus_bytes();
        std::string exponent = own->exponent_bytes();
        send_signed(
            *c,
            [&](qzrt::IStreamWriter& w) {
                w.write_int(code::login);
                // The size goes ahead of the two key texts: an exponent of 3 bytes and a modulus
                // of 128 give 139.
                w.write_int(static_cast<std::int32_t>(exponent.size() + modulus.size() + 8));
                w.write_string(exponent);
                w.write_string(modulus);
            },
            request);
        qzrt::CInSockStreamBuf in(c->socket, buffer_size);
        qzrt::CInSignStream verify(&in, c->server_key.get(), c->client_key.get());
        qzrt::IStreamReader r(&verify);
        qzrt::CMapData reply;
        reply.deserialize(r);
        // Marked done before the result is examined: a refused login is still a complete exchange,
        // and its connection can be kept.
        c.done();
        if (reply.at("result") != "0") return false;
        set_session_text(reply.at("session"));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace group
