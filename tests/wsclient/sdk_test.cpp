// Modules compiled against the SDK header alone call the host's slots.
#include <gtest/gtest.h>

#include "sdk/qzmodule.h"
#include "wsclient/services.h"

extern "C" int32_t sdk_probe_module(qz_get_service_fn get_service, char hex_out[5]);
extern "C" int32_t sdk_probe_c_module(qz_get_service_fn get_service);

TEST(WsclientSdk, AModuleBuiltOnTheHeaderAloneReachesTheSlots) {
    wsclient::install_services();
    char hex[5] = {};
    EXPECT_EQ(sdk_probe_module(qz_get_service, hex), 16);
    EXPECT_STREQ(hex, "00AB");
    EXPECT_EQ(sdk_probe_c_module(qz_get_service), 32);
}
