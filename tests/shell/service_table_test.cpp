// The service table is filled by the libraries the table names, each slot exactly once (a
// wrapped slot once more, by the library that wraps it).
#include <gtest/gtest.h>

#include "group/services.h"
#include "shell/modules/module_host.h"
#include "shell/startup.h"
#include "transfer/services.h"
#include "wsclient/services.h"

namespace {

using wsclient::ServiceOwner;

// Each library is installed alone, after a reset, so the counts of one round do not add up with
// those of the round before.
TEST(ServiceTable, EachLibraryInstallsTheSlotsTheTableGivesIt) {
    struct Library {
        const char* name;
        ServiceOwner owner;
        void (*install)();
    } libraries[] = {{"wsclient", ServiceOwner::wsclient, wsclient::install_services},
                     {"transfer", ServiceOwner::transfer, transfer::install_services},
                     {"group", ServiceOwner::group, group::install_services},
                     {"shell", ServiceOwner::shell, shell::install_module_services}};
    for (const auto& library : libraries) {
        wsclient::reset_installations();
        library.install();
        // The loop walks the whole table and not just the library's own slots, so an install into
        // a slot that belongs to another library fails here too.
        for (const auto& slot : wsclient::service_table)
            EXPECT_EQ(wsclient::installations(slot.number),
                      wsclient::installs_by(slot, library.owner))
                << library.name << " and slot " << slot.number << " (" << slot.name << ")";
    }
}

TEST(ServiceTable, StartUpInstallsEverySlotOnceAndAWrappedOneOnceMore) {
    wsclient::reset_installations();
    shell::install_all_services();
    for (const auto& slot : wsclient::service_table) {
        // Each entry of wrapped_services that names this slot adds 1. A slot listed there once is
        // expected to count 2, an unlisted one 1.
        int32_t wrapped = 0;
        for (const auto& w : wsclient::wrapped_services) wrapped += w.number == slot.number;
        EXPECT_EQ(wsclient::installations(slot.number), 1 + wrapped)
            << slot.number << " " << slot.name;
        // The count shows that an install took place; this shows that the slot no longer holds its
        // placeholder.
        EXPECT_NE(wsclient::get_service(slot.number), wsclient::service_placeholder(slot.number))
            << slot.number;
    }
}

}  // namespace
