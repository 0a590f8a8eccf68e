/*
 * Turns profile texts, proxy URIs and file names into the short strings that the window's list
 * shows or uses as keys. The functions work on their arguments alone and share no state, so they
 * can be called in any order. A missing address or host gives an empty string, not an error.
 */
#include "rows.hpp"

#include <array>
#include <quolt/crypto.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

namespace quolt::ui {

// The first line that starts with `address` and a space decides, even if it has no `=` and so
// yields nothing. The space keeps `AddressX = 1` from matching.
std::string profile_address(std::string_view canonical_text) {
    for (std::size_t start = 0; start < canonical_text.size();) {
        std::size_t end = canonical_text.find('\n', start);
        if (end == std::string_view::npos) end = canonical_text.size();
        const std::string_view line = canonical_text.substr(start, end - start);
        start = end + 1;
        // Keys keep the letter case they were written in; they compare in lower case.
        if (unicode::lower(utf8::prefix(line, 8)) != "address ") continue;
        const std::size_t equals = line.find('=');
        return equals == std::string_view::npos
                   ? std::string()
                   : std::string(unicode::trim(line.substr(equals + 1)));
    }
    return {};
}

std::string uri_host(std::string_view uri) {
    std::string text;
    for (const char c : uri)
        if (c != '\t') text.push_back(c);
    std::size_t begin = 0;
    while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    const std::size_t colon = text.find(':', begin);
    if (colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0) return {};
    const std::size_t authority_start = colon + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = text.size();
    std::string_view host =
        std::string_view(text).substr(authority_start, authority_end - authority_start);
    // The last `@` ends the user part, so `a@b@Host` leaves `Host`.
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        // The count allows for the skipped opening bracket: in `[::1]` the closing one is at 4,
        // which leaves 3 characters. Without a closing bracket the rest is taken.
        host = host.substr(1, close == std::string_view::npos ? close : close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return unicode::lower(host);
}

bool looks_like_happ_uri(std::string_view text) {
    static constexpr std::array<std::string_view, 7> prefixes = {
        "vless://", "vmess://", "trojan://", "ss://", "socks://", "hy2://", "hysteria2://"};
    for (const std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

std::string happ_id(std::string_view uri) {
    return "happ" + crypto::sha256_hex(uri).substr(0, 12);
}

std::string file_label(const std::filesystem::path& file) {
    const std::u8string stem = file.filename().stem().u8string();
    return std::string(stem.begin(), stem.end());
}

}  // namespace quolt::ui
