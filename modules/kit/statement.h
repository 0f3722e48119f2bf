// A prepared remote query of the module (slots 29 to 37): binds instead of texts in the SQL,
// and the rows as GBK texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzkit {

using Rows = std::vector<std::vector<std::string>>;

class Query {
  public:
    Query(const char* system, const char* year, const char* division, const char* sql);
    Query& text(int32_t position, const std::string& value);
    Query& number(int32_t position, int32_t value);
    // The rows, or nothing when the statement failed (the host showed why); ok() tells.
    Rows rows();
    bool ok() const { return ok_; }

  private:
    int32_t statement_;
    bool ok_ = true;
};

}  // namespace qzkit
