// A folder of the test's own below /tmp: made empty before each test, removed with all it
// holds after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class TempFolderEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qztest.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
};

}  // namespace testsupport
