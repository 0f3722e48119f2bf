// A small INI reader and writer that keeps what it does not understand.
//
// Comments, blank lines, unknown lines and the order of sections and entries survive a
// load and save; set() changes one entry in place or appends it to its section. Values are
// byte strings (conf.ini holds GBK), compared and stored unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
  public:
    // An absent or unreadable file gives an empty IniFile.
    static IniFile load(const std::string& path);
    static IniFile parse(std::string_view text);

    std::vector<std::string> sections() const;
    std::vector<std::string> keys(std::string_view section) const;
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // A line break in value becomes a space: one entry stays one line. A section or key
    // that no line could hold as written (line breaks, "=" in a key, blanks at either end,
    // a key read back as a comment or a header) is refused and nothing changes; false then.
    bool set(std::string_view section, std::string_view key, std::string_view value);

    std::string text() const;
    // Writes through a temporary file in the same folder and renames it over path, so a
    // failed write never leaves a truncated file. False when anything failed.
    bool save(const std::string& path) const;

  private:
    struct Line {
        enum Kind { other, header, entry } kind;
        std::string section;  // the section this line belongs to (its own name for headers)
        std::string key;
        std::string value;
        std::string raw;  // the original text of other lines
    };
    static std::string render(const Line& line);
    const Line* find(std::string_view section, std::string_view key) const;

    std::vector<Line> lines_;
    std::string eol_ = "\n";
};

}  // namespace platform
