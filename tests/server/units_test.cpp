#include <gtest/gtest.h>

#include "server/scopes.h"
#include "server/wire.h"

namespace {

TEST(Scopes, OnlyDigitScopesOfTheRightLengthParse) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"000:0000", true}, {"005:2024", true},  {"005:24", false},
                 {"05:2024", false}, {"../:2024", false}, {"005:20a4", false},
                 {"0052024", false}, {"005:2024:", false}};
    for (const auto& c : cases)
        EXPECT_EQ(qzserver::parse_scope(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
