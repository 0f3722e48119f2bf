// The three request forms of the group protocol, the table answer and the login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "group/pool.h"
#include "qzrt/dynamic.h"

namespace group {

// Request codes.
namespace code {
constexpr std::int32_t login = 0x80001;
constexpr std::int32_t create_group = 0x80002;
constexpr std::int32_t update_group = 0x80003;
constexpr std::int32_t dissolve_group = 0x80004;
constexpr std::int32_t add_users = 0x80005;
constexpr std::int32_t remove_users = 0x80006;
constexpr std::int32_t quit_group = 0x80007;
constexpr std::int32_t send_message = 0x80008;
constexpr std::int32_t share_file = 0x80009;
constexpr std::int32_t downloaded_file = 0x8000A;
constexpr std::int32_t delete_files = 0x8000B;
constexpr std::int32_t table = 0x8000C;
}  // namespace code

// Empties map, then takes the texts pairwise as key and value. A repeated key throws
// runtime_error "mkMapData.insert".
void mkMapData(const qzrt::CVectorData& texts, qzrt::CMapData& map);

// The answer of a table request: cell (r, c) is item c + r * columns.
class GrpResult {
  public:
    GrpResult(int rows, int columns, qzrt::CVectorData cells)
        : rows(rows), columns(columns), cells(std::move(cells)) {}

    // out_of_range "GrpResult.getVal" outside the table or the cells held.
    const std::string& getVal(int row, int column) const;
    // The leading decimal number of the cell; fallback for an empty cell or one without a
    // number.
    int getInt(int row, int column, int fallback) const;

    int rows;
    int columns;
    qzrt::CVectorData cells;
};

// The table reply's plaintext: status, then columns, rows and the cells (a non-zero status
// throws its text as runtime_error).
std::unique_ptr<GrpResult> read_table(qzrt::IStreamReader& r);

// Each form lends a pooled connection for one exchange. A map reply becomes key, value, ...
// in key order, a list reply a copy of its items; a reply holding no value throws.
std::unique_ptr<qzrt::CVectorData> map_request(std::int32_t code, const qzrt::CMapData& request,
                                               ConnectionPool& p = pool());
std::unique_ptr<qzrt::CVectorData> list_request(std::int32_t code, const qzrt::CVectorData& request,
                                                ConnectionPool& p = pool());
// Sets "load_type" and sends request 0x8000C. A non-zero status throws its text.
std::unique_ptr<GrpResult> table_request(const std::string& load_type, qzrt::CMapData& request,
                                         ConnectionPool& p = pool());

// Logs in to the group server with a new client key on fresh connections; stores the
// session text on success. False on refusal or any failure.
bool group_login(const std::string& user_sid, const std::string& user_dcode,
                 const std::string& user_dname, const std::string& user_id,
                 const std::string& user_code, const std::string& user_name,
                 ConnectionPool& p = pool());

}  // namespace group
