// The tests that need a real X server: one of their own for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "x_desktop.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "gtest_list_tests");
    // Listing the tests at build time needs no display.
    uitest::XDesktop desktop;
    if (listing) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        const std::string error = desktop.start();
        if (!error.empty()) {
            std::fprintf(stderr, "no X display for the tests: %s\n", error.c_str());
            return 1;
        }
        ::setenv("DISPLAY", desktop.display().c_str(), 1);
        // No session bus here: without an address the bus library would try to launch one
        // through the display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + desktop.folder() + "/no-bus").c_str(),
                 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    // The application's connection to the display ends before the display does.
    desktop.stop();
    return result;
}
