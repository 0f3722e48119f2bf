/*
 * Checks that IniFile reads INI text leniently and that edits keep the rest of the text intact.
 * parse and load build the same kind of object, set changes it in memory, text shows the result
 * and save writes it to disk. A value is made to fit on its line, while a name that could not be
 * read back is refused.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
    // A new key goes after the section's last entry, before the blank line that follows it; a new
    // section goes at the end.
    ini.set("A", "new", "n");
    ini.set("C", "w", "4");
    EXPECT_EQ(ini.text(), "# mine\n[A]\nx=10\n; note\ny=2\nnew=n\n\n[B]\nz=3\n[C]\nw=4\n");
}

TEST(Ini, SaveReplacesTheFileWhole) {
    // An array, not a pointer to the literal, because mkdtemp writes the generated name over the
    // X's.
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

TEST(Ini, AnEntryStaysOneLineWhateverItsValue) {
    // A name from a server that would write lines of its own must not reach the file as such.
    auto ini = IniFile::parse("[WorkServer0]\nname=old\n[Config]\nuser_pwd=secret\n");
    // Each CR and each LF becomes a space, so a line break turns into two spaces and no second
    // [Config] line appears.
    EXPECT_TRUE(ini.set("WorkServer0", "name", "evil\r\n[Config]\r\nuser_pwd=planted"));
    auto back = IniFile::parse(ini.text());
    EXPECT_EQ(back.get("WorkServer0", "name"), "evil  [Config]  user_pwd=planted");
    EXPECT_EQ(back.get("Config", "user_pwd"), "secret");
    EXPECT_EQ(back.keys("Config"), std::vector<std::string>{"user_pwd"});

    // Names that no line holds as written are refused and change nothing.
    struct Case {
        const char* section;
        const char* key;
    };
    // Written out, these would read back as something else: k=x as the key k, for example, and ;k
    // as a comment.
    for (Case c : {Case{"A\nB", "k"}, Case{"A", "k\n[B]"}, Case{"A", "k=x"}, Case{"A", " k"},
                   Case{"A", "k "}, Case{" A", "k"}, Case{"A", ";k"}, Case{"A", "#k"},
                   Case{"A", "[k"}, Case{"", "k"}, Case{"A", ""}}) {
        std::string before = ini.text();
        EXPECT_FALSE(ini.set(c.section, c.key, "v")) << c.section << "/" << c.key;
        EXPECT_EQ(ini.text(), before) << c.section << "/" << c.key;
    }
}
