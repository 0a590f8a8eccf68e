/*
 * Turns a client profile into the configuration of the link between the servers. The text is split
 * into lines that remember their endings, DNS lines are removed, routing is switched off, and the
 * first Endpoint line is pointed at the given address with its port kept. The edits work in place
 * on one vector, and joining the lines again leaves the others as they were, apart from blank
 * lines dropped next to an edit.
 */
#include "quolt/setup/link_config.hpp"

#include <optional>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace {

struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n", or empty for a last line without one
};

// Joining text and end of each line restores the input exactly. Only one CR goes into the end:
// "a\r\r\n" becomes "a\r" with "\r\n". Empty input gives no lines.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            lines.push_back({std::string(text), ""});
            break;
        }
        std::string_view line = text.substr(0, newline);
        bool crlf = line.ends_with('\r');
        if (crlf) line.remove_suffix(1);
        lines.push_back({std::string(line), crlf ? "\r\n" : "\n"});
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// LF is absent because split_lines has already taken it out; CR is present because extra ones can
// remain in a line.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool blank_line(const Line& line) {
    for (char c : line.text) {
        if (!is_blank(c)) return false;
    }
    return true;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The value of a "<key> = value" line, the key compared without regard to case, blanks allowed
// before the key and around "=".
std::optional<std::string_view> value_of(const Line& line, std::string_view key) {
    // For "DNS = x" and key DNS the result is "x"; a longer word such as "DNSSEC = x" fails at the
    // "=" test. Blanks after the value stay in it. The result is a view into the line's text, so
    // it must not be used after that line is changed or erased.
    std::string_view text = line.text;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    if (text.size() < key.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (lower(text[i]) != lower(key[i])) return std::nullopt;
    }
    text.remove_prefix(key.size());
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    if (!text.starts_with('=')) return std::nullopt;
    text.remove_prefix(1);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// Removes the blank lines directly before `index`; returns the new index of that line.
std::size_t drop_blank_lines_before(std::vector<Line>& lines, std::size_t index) {
    // Erasing shifts everything after it, so callers must go on with the returned index: a line at
    // 5 with two blank lines before it moves to 3.
    std::size_t first = index;
    while (first > 0 && blank_line(lines[first - 1])) --first;
    lines.erase(lines.begin() + std::ptrdiff_t(first), lines.begin() + std::ptrdiff_t(index));
    return first;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The port of an "Endpoint = host:port" line whose host holds neither ":" nor blanks.
std::optional<std::string> endpoint_port(const Line& line) {
    // "Endpoint = vpn:51820" gives "51820". The split is at the first colon, so a bracketed IPv6
    // host leaves more than digits behind it and gives no value. The port is returned as a copy
    // because the lines are edited later.
    auto value = value_of(line, "Endpoint");
    if (!value) return std::nullopt;
    std::string_view text = *value;
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (is_blank(c)) return std::nullopt;
    }
    std::string_view port = text.substr(colon + 1);
    if (!all_digits(port)) return std::nullopt;
    return std::string(port);
}

void remove_dns(std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size();) {
        if (!value_of(lines[i], "DNS")) {
            ++i;
            continue;
        }
        // After the erase the next line stands at i, so the index is not advanced; advancing would
        // skip a second DNS line directly below.
        i = drop_blank_lines_before(lines, i);
        lines.erase(lines.begin() + std::ptrdiff_t(i));
    }
}

// With "Table = off" the quick script adds no routes of its own for the interface. Existing Table
// lines are all rewritten; only when there is none is a line inserted under the first [Interface]
// header.
void switch_off_routes(std::vector<Line>& lines) {
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!value_of(lines[i], "Table")) continue;
        i = drop_blank_lines_before(lines, i);
        // Only the text changes; the line keeps its own ending.
        lines[i].text = "Table = off";
        replaced = true;
    }
    if (replaced) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view header = lines[i].text;
        while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
            header.remove_suffix(1);
        }
        if (header != "[Interface]") continue;
        lines[i].text = "[Interface]";
        // A header on an unterminated last line gets an LF, otherwise the inserted line would run
        // on from it. In a CRLF file the new line takes "\r\n" as well.
        std::string end = lines[i].end.empty() ? "\n" : lines[i].end;
        lines[i].end = end;
        std::size_t after = i + 1;
        while (after < lines.size() && blank_line(lines[after])) {
            // The index stays put because each erase moves the next line into its place; the
            // setting then follows the header directly.
            lines.erase(lines.begin() + std::ptrdiff_t(after));
        }
        lines.insert(lines.begin() + std::ptrdiff_t(after), Line{"Table = off", end});
        return;
    }
}

}  // namespace

std::string make_link_config(std::string_view raw, std::string_view exit_ip) {
    utf8::check(raw);
    if (raw.find("[Interface]") == std::string_view::npos ||
        raw.find("[Peer]") == std::string_view::npos) {
        throw Refusal("Output profile from foreign AWG server does not contain required sections");
    }
    std::vector<Line> lines = split_lines(raw);
    remove_dns(lines);
    switch_off_routes(lines);
    std::optional<std::string> port;
    // The port is taken before any Endpoint line is rewritten, so a profile without a usable one
    // is refused.
    for (const auto& line : lines) {
        if ((port = endpoint_port(line))) break;
    }
    if (!port) throw Refusal("Peer profile Endpoint must contain a host:port");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!value_of(lines[i], "Endpoint")) continue;
        i = drop_blank_lines_before(lines, i);
        lines[i].text = "Endpoint = " + std::string(exit_ip) + ":" + *port;
        break;
    }
    std::string text;
    for (const auto& line : lines) text += line.text + line.end;
    return text;
}

}  // namespace quolt::setup
