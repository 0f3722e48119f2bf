/*
 * Holds an INI file as a flat list of lines, where parsing tags each line with its kind and the
 * section in force. Lookups scan that list from the top and set() edits it. Writing rebuilds
 * entries from key and value and copies the other lines from their raw text, so blanks around an
 * entry's equals sign are not kept.
 */
#include "platform/ini.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// The result is a view into the argument and must not outlive that text.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// What parse() reads back exactly as it was written.
bool writable_name(std::string_view s) {
    return !s.empty() && !has_line_break(s) && trim(s) == s;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A write may take only part of the data, so the view shrinks by the amount taken until
        // nothing is left.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

IniFile IniFile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

IniFile IniFile::parse(std::string_view text) {
    IniFile ini;
    // The first line alone decides the line ending, and text() then uses it for the whole file.
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r')
        ini.eol_ = "\r\n";
    // While this is empty, as it is before the first header, a line with an equals sign is kept as
    // raw text and is not an entry.
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Steps over the newline. After a last line without one, pos lies past the end and the
        // loop stops; a final newline adds no extra empty line.
        pos = end + 1;

        std::string_view t = trim(raw);
        Line line{Line::other, current, {}, {}, std::string(raw)};
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            current = std::string(trim(t.substr(1, t.size() - 2)));
            line = {Line::header, current, {}, {}, std::string(raw)};
        } else if (!current.empty() && !t.empty() && t.front() != ';' && t.front() != '#') {
            // The first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c",
            // while "=x" has no key and stays raw.
            if (auto eq = t.find('='); eq != std::string_view::npos && eq > 0) {
                line.kind = Line::entry;
                line.key = std::string(trim(t.substr(0, eq)));
                line.value = std::string(trim(t.substr(eq + 1)));
            }
        }
        ini.lines_.push_back(std::move(line));
    }
    return ini;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.kind == Line::header && std::find(out.begin(), out.end(), l.section) == out.end())
            out.push_back(l.section);
    return out;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.kind == Line::entry && l.section == section &&
            std::find(out.begin(), out.end(), l.key) == out.end())
            out.push_back(l.key);
    return out;
}

// The first match wins: a later duplicate in the same section stays in the file but is neither
// returned nor changed.
const IniFile::Line* IniFile::find(std::string_view section, std::string_view key) const {
    for (const auto& l : lines_)
        if (l.kind == Line::entry && l.section == section && l.key == key) return &l;
    return nullptr;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    if (const Line* l = find(section, key)) return l->value;
    return std::nullopt;
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
    // Values come from servers too: a line break in one would write entries of its own.
    if (!writable_name(section) || !writable_name(key) || key.find('=') != std::string_view::npos ||
        key.front() == ';' || key.front() == '#' || key.front() == '[')
        return false;
    std::string one_line(value);
    for (char& c : one_line)
        if (c == '\r' || c == '\n') c = ' ';
    if (auto* l = const_cast<Line*>(find(section, key))) {
        l->value = std::move(one_line);
        return true;
    }
    Line entry{Line::entry, std::string(section), std::string(key), std::move(one_line), {}};
    // Append after the last entry of the section, or open the section at the end.
    auto last = lines_.end();
    // Headers count too, so a section without entries takes the new one right below its header,
    // and a section that appears twice takes it in its last appearance.
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (it->kind != Line::other && it->section == section) last = it;
    if (last != lines_.end()) {
        lines_.insert(last + 1, std::move(entry));
        return true;
    }
    std::string header(1, '[');
    header.append(section).push_back(']');
    lines_.push_back({Line::header, std::string(section), {}, {}, std::move(header)});
    lines_.push_back(std::move(entry));
    return true;
}

std::string IniFile::render(const Line& line) {
    if (line.kind == Line::entry) return line.key + "=" + line.value;
    return line.raw;
}

std::string IniFile::text() const {
    std::string out;
    for (const auto& l : lines_) {
        out += render(l);
        out += eol_;
    }
    return out;
}

bool IniFile::save(const std::string& path) const {
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the X characters inside tmp, so the rename and unlink below use the real
    // name.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    struct stat st;
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        // mkstemp creates a private file, so the mode of the file being replaced is carried over.
        mode = st.st_mode & 07777;
    } else {
        mode = default_file_mode();
    }
    // The data is flushed before the rename, so the final name does not point at content that is
    // still unwritten.
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text()) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace platform
