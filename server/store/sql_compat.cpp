/*
 * Rewrites request text token by token, without a grammar, into statements that SQLite can parse.
 * Each entry point runs tokenize first; compat_sql and split_recordset then cut the tokens at
 * semicolons, and compat_sql passes each statement through rewrite. split_recordset only places
 * statements, so its output still needs compat_sql before SQLite sees it, while dollar_markers
 * works on the uncut text and changes markers alone. Tokens are views into the caller's text,
 * which must outlive them; the results own their strings. Nothing is kept between calls.
 */
#include "server/store/sql_compat.h"

#include <algorithm>

#include <cctype>

namespace qzserver {

namespace {

enum class Tok { space, comment, word, number, literal, quoted, marker, punct };

// The tokens of one text lie end to end and cover every byte, so joining them again gives the
// input back unchanged.
struct Token {
    Tok kind;
    std::string_view text;
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token. The parameter is
// unsigned because isalpha is undefined for negative values.
bool word_start(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool word_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits the text the way SQLite reads it, closely enough to find statement ends, keywords
// and markers; SQLite parses the result again, so a difference shows as an error there.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    auto at = [&](size_t k) -> unsigned char { return k < s.size() ? s[k] : 0; };
    while (i < s.size()) {
        size_t start = i;
        unsigned char c = at(i);
        Tok kind = Tok::punct;
        if (std::isspace(c)) {
            while (i < s.size() && std::isspace(at(i))) ++i;
            kind = Tok::space;
        } else if (c == '-' && at(i + 1) == '-') {
            while (i < s.size() && at(i) != '\n') ++i;
            kind = Tok::comment;
        } else if (c == '/' && at(i + 1) == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) throw SqlTextError("unterminated comment");
            i = end + 2;
            kind = Tok::comment;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : static_cast<char>(c);
            ++i;
            while (true) {
                if (i >= s.size())
                    throw SqlTextError(c == '\'' ? "unterminated string" : "unterminated name");
                if (s[i] == close) {
                    // A doubled quote stands for itself (not inside brackets).
                    if (c != '[' && at(i + 1) == static_cast<unsigned char>(close)) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            kind = c == '\'' ? Tok::literal : Tok::quoted;
        } else if (word_start(c)) {
            while (i < s.size() && word_char(at(i))) ++i;
            kind = Tok::word;
        } else if (std::isdigit(c) || (c == '.' && std::isdigit(at(i + 1)))) {
            while (i < s.size() && (std::isalnum(at(i)) || at(i) == '.' || at(i) == '_')) ++i;
            // 0x1F and 1.5 come out whole, while 1e+5 falls into 1e, + and 5; that does no harm,
            // as the texts are joined again in order.
            kind = Tok::number;
        } else if ((c == ':' || c == '?' || c == '@' || c == '$') && word_char(at(i + 1))) {
            ++i;
            while (i < s.size() && word_char(at(i))) ++i;
            kind = Tok::marker;
        } else {
            ++i;
        }
        out.push_back({kind, s.substr(start, i - start)});
    }
    return out;
}

bool trivia(const Token& t) {
    return t.kind == Tok::space || t.kind == Tok::comment;
}

using Piece = std::vector<Token>;

// Statements split at ";" outside literals and comments; the ";" themselves are dropped.
std::vector<Piece> split(const std::vector<Token>& tokens) {
    // Starting with one piece makes the result never empty: n semicolons give n + 1 pieces, and
    // "a;" ends in an empty one.
    std::vector<Piece> pieces(1);
    for (const auto& t : tokens) {
        if (t.kind == Tok::punct && t.text == ";") {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(t);
        }
    }
    return pieces;
}

bool blank(const Piece& p) {
    for (const auto& t : p)
        if (!trivia(t)) return false;
    return true;
}

// Indexes of the tokens that are not space or comments.
std::vector<size_t> significant(const Piece& p) {
    std::vector<size_t> out;
    for (size_t i = 0; i < p.size(); ++i)
        if (!trivia(p[i])) out.push_back(i);
    return out;
}

// The name goes between single quotes in rewrite without escaping, so a character allowed here
// must never be a quote.
bool plain_name(std::string_view w) {
    if (w.empty() || !(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
    for (unsigned char c : w)
        if (!(std::isalnum(c) || c == '_' || c == '$' || c == '#')) return false;
    return true;
}

bool numeric_marker(std::string_view m, int& number) {
    // At most five digits fit, so number stays at or below 99999 and cannot overflow. ":12" runs
    // 0, 1, 12; ":0" is refused by the final test. After a false result number may hold a partial
    // value.
    if (m.size() < 2 || m.size() > 6 || m[0] != ':') return false;
    number = 0;
    for (char c : m.substr(1)) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1;
}

// Works in two passes: the first marks tokens to drop or replace, the second joins the rest, so
// spacing and comments outside the marked ranges survive. "select S.nextval from dual" becomes
// "select qz_nextval('S') ", with the space before the dropped "from" still there.
CompatStatement rewrite(const Piece& p) {
    auto sig = significant(p);
    std::vector<bool> drop(p.size(), false);
    std::vector<std::string> replace(p.size());
    CompatStatement out;

    // Only a returning or into outside all parentheses opens the output clause; the one in "insert
    // into" is passed over because no returning came before it.
    int depth = 0;
    size_t returning = std::string_view::npos;
    for (size_t k = 0; k < sig.size(); ++k) {
        const Token& t = p[sig[k]];
        if (t.kind == Tok::punct && t.text == "(") ++depth;
        if (t.kind == Tok::punct && t.text == ")") --depth;
        if (t.kind != Tok::word) continue;
        // NAME . nextval
        if (k + 2 < sig.size() && p[sig[k + 1]].text == "." && p[sig[k + 2]].kind == Tok::word &&
            same_word(p[sig[k + 2]].text, "nextval") && plain_name(t.text)) {
            // The name's own token carries the whole call, and the dot, nextval and whatever
            // stands between them are dropped. Stepping k by two, plus the loop's own step, goes
            // past all three tokens.
            replace[sig[k]] = "qz_nextval('" + std::string(t.text) + "')";
            for (size_t j = sig[k] + 1; j <= sig[k + 2]; ++j) drop[j] = true;
            k += 2;
            continue;
        }
        // from dual
        if (same_word(t.text, "from") && k + 1 < sig.size() && p[sig[k + 1]].kind == Tok::word &&
            same_word(p[sig[k + 1]].text, "dual")) {
            for (size_t j = sig[k]; j <= sig[k + 1]; ++j) drop[j] = true;
            ++k;
            continue;
        }
        if (depth == 0 && same_word(t.text, "returning")) {
            returning = k;
            continue;
        }
        // returning ... into :a, :b  (to the end of the statement)
        if (depth == 0 && returning != std::string_view::npos && same_word(t.text, "into")) {
            // Markers and commas must alternate, starting and ending with a marker. For ":3, :4"
            // the flag goes true, false, true, false and outputs gets 3, 4; ":3," or an empty list
            // ends on true and is refused below.
            bool want_marker = true;
            for (size_t j = k + 1; j < sig.size(); ++j) {
                const Token& m = p[sig[j]];
                int number = 0;
                if (want_marker && m.kind == Tok::marker && numeric_marker(m.text, number)) {
                    out.outputs.push_back(number);
                } else if (!want_marker && m.kind == Tok::punct && m.text == ",") {
                } else {
                    throw SqlTextError("returning ... into takes bind markers :1, :2, ...");
                }
                want_marker = !want_marker;
            }
            if (want_marker)
                throw SqlTextError("returning ... into takes bind markers :1, :2, ...");
            for (size_t j = sig[k]; j < p.size(); ++j) drop[j] = true;
            break;
        }
    }
    for (size_t i = 0; i < p.size(); ++i) {
        if (!replace[i].empty()) {
            out.sql += replace[i];
        } else if (!drop[i]) {
            out.sql += p[i].text;
        }
    }
    return out;
}

// A begin followed directly by a semicolon is alone in its piece and so opens no block, whereas
// "begin update ..." does.
bool starts_block(const Piece& p) {
    auto sig = significant(p);
    if (sig.empty() || p[sig[0]].kind != Tok::word || !same_word(p[sig[0]].text, "begin"))
        return false;
    // "begin", "begin transaction", "begin immediate" ... are SQLite's own statements.
    if (sig.size() == 1) return false;
    const Token& next = p[sig[1]];
    if (next.kind != Tok::word) return true;
    for (auto w : {"transaction", "deferred", "immediate", "exclusive"})
        if (same_word(next.text, w)) return false;
    return true;
}

bool is_end(const Piece& p) {
    auto sig = significant(p);
    return sig.size() == 1 && p[sig[0]].kind == Tok::word && same_word(p[sig[0]].text, "end");
}

}  // namespace

CompatText compat_sql(std::string_view text) {
    auto pieces = split(tokenize(text));
    while (!pieces.empty() && blank(pieces.back())) pieces.pop_back();
    CompatText out;
    if (pieces.empty()) throw SqlTextError("empty statement");
    if (starts_block(pieces.front())) {
        out.block = true;
        if (!is_end(pieces.back())) throw SqlTextError("begin without end;");
        // The first piece holds begin and at least one more token, so it cannot be the end just
        // found; pieces stays non-empty here.
        pieces.pop_back();
        // Drop the "begin" itself from the first statement.
        Piece& first = pieces.front();
        first.erase(first.begin() + static_cast<std::ptrdiff_t>(significant(first)[0]));
        for (const auto& p : pieces) {
            if (blank(p)) continue;
            // The last end is already gone, so one met here closed the block too early.
            if (is_end(p)) throw SqlTextError("text after end;");
            out.statements.push_back(rewrite(p));
        }
        if (out.statements.empty()) throw SqlTextError("empty begin ... end; block");
        return out;
    }
    for (const auto& p : pieces)
        if (blank(p)) throw SqlTextError("empty statement");
    if (pieces.size() > 1)
        throw SqlTextError("one statement per request; several go in begin ... end;");
    out.statements.push_back(rewrite(pieces.front()));
    return out;
}

std::vector<PlacedStatement> split_recordset(std::string_view text) {
    constexpr size_t max_depth = 32, max_name = 256;
    std::vector<PlacedStatement> out;
    for (const auto& p : split(tokenize(text))) {
        if (blank(p)) continue;
        PlacedStatement s;
        for (const auto& t : p) {
            if (t.kind == Tok::comment && t.text.starts_with("--@")) {
                std::string_view rest = t.text.substr(3);
                // When several path comments precede a statement, the last one wins.
                s.path.clear();
                while (true) {
                    auto slash = rest.find('/');
                    // Without a slash the length is npos, which takes all that is left. "--@ top /
                    // mid" gives "top" and "mid" after trimming; "a//b" or a final slash gives an
                    // empty name and is refused.
                    std::string_view name = rest.substr(0, slash);
                    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
                        name.remove_prefix(1);
                    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
                        name.remove_suffix(1);
                    if (name.empty() || name.size() > max_name)
                        throw SqlTextError("bad result path");
                    s.path.emplace_back(name);
                    if (slash == std::string_view::npos) break;
                    rest = rest.substr(slash + 1);
                }
                if (s.path.size() > max_depth) throw SqlTextError("result path too deep");
                // A name twice would make its node its own ancestor.
                for (size_t i = 0; i < s.path.size(); ++i)
                    if (std::find(s.path.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.path.end(),
                                  s.path[i]) != s.path.end())
                        throw SqlTextError("result path names " + s.path[i] + " twice");
            } else if (!trivia(t)) {
                break;  // a path comment belongs before its statement
            }
        }
        for (const auto& t : p) s.sql += t.text;
        // The number counts statements with a path too, so one without a path in third place is
        // "3" whatever came before it.
        if (s.path.empty()) s.path.push_back(std::to_string(out.size() + 1));
        out.push_back(std::move(s));
    }
    if (out.empty()) throw SqlTextError("empty statement");
    return out;
}

NumberedText dollar_markers(std::string_view sql) {
    NumberedText out;
    out.sql.reserve(sql.size());
    for (const auto& t : tokenize(sql)) {
        if (t.kind != Tok::marker) {
            out.sql += t.text;
            continue;
        }
        int n = 0;
        std::string colon(t.text);
        // With its first character set to a colon, "?2" passes the same check as ":2"; the test on
        // the original character keeps @ and $ out.
        colon[0] = ':';
        if ((t.text[0] != ':' && t.text[0] != '?') || !numeric_marker(colon, n))
            throw SqlTextError("bind marker " + std::string(t.text) +
                               " is not supported; use :1, :2, ...");
        // Grows to the highest number met and leaves gaps false: ":3" alone gives false, false,
        // true. The five-digit bound on markers also bounds this size.
        if (out.used.size() < static_cast<size_t>(n)) out.used.resize(static_cast<size_t>(n));
        out.used[static_cast<size_t>(n - 1)] = true;
        out.sql += "$" + std::to_string(n);
    }
    return out;
}

}  // namespace qzserver
