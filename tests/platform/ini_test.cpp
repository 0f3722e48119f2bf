#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/ini.h"

using platform::IniFile;

TEST(Ini, ReadsSectionsKeysAndValues) {
    auto ini = IniFile::parse(
        "; comment\r\n[ServerInfo]\r\nip = 10.0.0.1\r\nport=13001\r\n\r\n[Config]\r\nlastlogin=\r\n"
        "junk line\r\n");
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"ServerInfo", "Config"}));
    EXPECT_EQ(ini.keys("ServerInfo"), (std::vector<std::string>{"ip", "port"}));
    EXPECT_EQ(ini.get("ServerInfo", "ip"), "10.0.0.1");
    EXPECT_EQ(ini.get("Config", "lastlogin"), "");
    EXPECT_EQ(ini.get("Config", "missing"), std::nullopt);
    EXPECT_EQ(ini.get("Nowhere", "ip"), std::nullopt);
}

TEST(Ini, SetKeepsEverythingElseInPlace) {
    auto ini = IniFile::parse("# mine\n[A]\nx=1\n; note\ny=2\n\n[B]\nz=3\n");
    ini.set("A", "x", "10");
    ini.set("A", "new", "n");
    ini.set("C", "w", "4");
    EXPECT_EQ(ini.text(), "# mine\n[A]\nx=10\n; note\ny=2\nnew=n\n\n[B]\nz=3\n[C]\nw=4\n");
}

TEST(Ini, SaveReplacesTheFileWhole) {
    char dir[] = "/tmp/qzini.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/conf.ini";
    auto ini = IniFile::load(path);  // absent: empty
    EXPECT_TRUE(ini.sections().empty());
    ini.set("S", "k", "\xD6\xD0\xCE\xC4");  // GBK bytes stay as they are
    ASSERT_TRUE(ini.save(path));
    EXPECT_EQ(IniFile::load(path).get("S", "k"), "\xD6\xD0\xCE\xC4");
    EXPECT_FALSE(ini.save(std::string(dir) + "/no/such/folder/conf.ini"));
    std::system((std::string("rm -rf ") + dir).c_str());
}
