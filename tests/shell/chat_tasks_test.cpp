// The file tasks' statements on the client's own tables, through the service table.
#include <gtest/gtest.h>

#include "sdk/qzmodule.h"
#include "shell/chat/chat_file_tasks.h"
#include "wsclient/query.h"
#include "wsclient/services.h"

namespace {

int32_t refused_bind(int32_t, int32_t, int32_t) {
    return -1;
}

// A bind that fails lets its statement go: none is left behind, and nothing is answered.
TEST(ChatTasks, AFailedBindLeavesNoStatementBehind) {
    wsclient::install_services();
    void* real = wsclient::get_service(QZ_SLOT_BIND_INT);
    wsclient::set_service(QZ_SLOT_BIND_INT, reinterpret_cast<void*>(&refused_bind));
    const size_t before = wsclient::query_tables().statements.size();
    EXPECT_FALSE(shell::offer_still_valid(1, 2));
    EXPECT_FALSE(shell::offer_details(1, 2));
    EXPECT_EQ(wsclient::query_tables().statements.size(), before);
    wsclient::set_service(QZ_SLOT_BIND_INT, real);
}

}  // namespace
