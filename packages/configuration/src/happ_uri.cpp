// Proxy URIs for the outside Happ client. The URI is split the way common URL splitters do it, so
// that what we accept is what Happ and the panel's tooling will take apart the same way, but it is
// never rewritten: the caller gets back exactly the text it gave.
#include <quolt/configuration.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <quolt/ascii.hpp>
#include <quolt/errors.hpp>
#include <quolt/ip.hpp>
#include <quolt/quoted.hpp>
#include <quolt/utf8.hpp>

namespace quolt::configuration {
namespace {

constexpr std::size_t max_uri_length = 16384;
constexpr std::array<std::string_view, 7> happ_schemes = {"vless", "vmess",     "trojan", "ss",
                                                          "socks", "hysteria2", "hy2"};

[[noreturn]] void refuse(const std::string& message) {
    throw ValidationError(message);
}

// The scheme in lower case, or empty when the text has none: a letter first, then letters,
// digits, '+', '-' or '.', up to the first ':'.
std::string scheme_of(std::string_view url, std::string_view& rest) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii::is_letter(url[0])) return {};
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!ascii::is_letter(c) && !ascii::is_digit(c) && c != '+' && c != '-' && c != '.')
            return {};
        scheme += ascii::lower(c);
    }
    rest = url.substr(colon + 1);
    return scheme;
}

// v<hex digits>.<anything>: the future-address form that may stand in brackets.
bool is_ipvfuture(std::string_view host) {
    if (host.size() < 2 || host[0] != 'v') return false;
    std::size_t pos = 1;
    while (pos < host.size() && ascii::is_hex(host[pos])) ++pos;
    return pos > 1 && pos < host.size() && host[pos] == '.' && pos + 1 < host.size();
}

bool is_ipv6(std::string_view host) {
    try {
        return ip::parse_address(host).version == 6;
    } catch (const ValidationError&) {
        return false;
    }
}

// Brackets must be balanced, stand at the start of the host part, be followed by nothing but a
// port, and enclose an IPv6 address or a future-address form.
void check_brackets(std::string_view authority) {
    constexpr const char* message = "Invalid IPv6 URL";
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) refuse(message);
    if (!open) return;
    auto at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host;
    auto bracket = hostport.find('[');
    if (bracket != std::string_view::npos) {
        if (bracket != 0) refuse(message);
        std::string_view inside = hostport.substr(1);
        auto end = inside.find(']');
        host = inside.substr(0, end);
        if (end != std::string_view::npos) {
            std::string_view after = inside.substr(end + 1);
            if (!after.empty() && after[0] != ':') refuse(message);
        }
    } else {
        host = hostport.substr(0, hostport.find(':'));
    }
    if (host.starts_with('v') ? !is_ipvfuture(host) : !is_ipv6(host)) refuse(message);
}

// 32 hex digits, plain or as 8-4-4-4-12, optionally in braces. The URN form ("urn:uuid:...") can
// never arrive here: its first colon already ended the user name.
void check_uuid(std::string_view text) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    bool ok = false;
    if (text.size() == 32) {
        ok = true;
        for (char c : text) ok = ok && ascii::is_hex(c);
    } else if (text.size() == 36) {
        ok = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            ok = ok && (hyphen ? text[i] == '-' : ascii::is_hex(text[i]));
        }
    }
    if (!ok) refuse("Invalid UUID");
}

// A VLESS link needs its user id, a host and a port; the user id is the credential itself, so it
// never appears in a message.
void check_vless(std::string_view authority) {
    constexpr const char* incomplete = "Incomplete VLESS URI";
    std::optional<std::string_view> user;
    std::string_view hostport = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        user = info.substr(0, info.find(':'));
        hostport = authority.substr(at + 1);
    }
    std::string_view host;
    std::optional<std::string_view> port;
    if (auto bracket = hostport.find('['); bracket != std::string_view::npos) {
        std::string_view inside = hostport.substr(bracket + 1);
        auto end = inside.find(']');
        host = inside.substr(0, end);
        if (end != std::string_view::npos) {
            std::string_view after = inside.substr(end + 1);
            if (auto colon = after.find(':'); colon != std::string_view::npos) {
                port = after.substr(colon + 1);
            }
        }
    } else {
        auto colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    }

    if (host.empty()) refuse(incomplete);
    if (!port || port->empty()) refuse(incomplete);
    std::uint32_t number = 0;
    for (char c : *port) {
        if (!ascii::is_digit(c)) {
            refuse("Port could not be cast to integer value as " + quoted(*port));
        }
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > 65536) number = 65536;  // long digit runs must not overflow
    }
    if (number > 65535) refuse("Port out of range 0-65535");
    if (number == 0) refuse(incomplete);
    if (!user || user->empty()) refuse(incomplete);
    check_uuid(*user);
}

}  // namespace

Json happ_uri(const Json& value) {
    constexpr const char* invalid = "Invalid proxy URI";
    if (!value.is_string()) refuse(invalid);
    const auto& uri = value.get_ref<const std::string&>();
    if (uri.find_first_of("\r\n") != std::string::npos) refuse(invalid);
    utf8::check(uri);
    if (uri.size() > max_uri_length && utf8::length(uri) > max_uri_length) refuse(invalid);

    // Leading controls and blanks are skipped; bytes up to U+0020 are always whole characters in
    // UTF-8, so working on bytes is safe here. The URI is stored and handed on unchanged, so a
    // control character behind them (a TAB that a URL splitter would drop included) is refused
    // rather than kept.
    std::size_t start = 0;
    while (start < uri.size() && static_cast<unsigned char>(uri[start]) <= 0x20) ++start;
    const std::string_view url = std::string_view(uri).substr(start);
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20) refuse(invalid);

    std::string_view rest;
    std::string scheme = scheme_of(url, rest);
    bool known = false;
    for (auto name : happ_schemes) known = known || scheme == name;
    if (!known) refuse("Unsupported Happ protocol");

    if (!rest.starts_with("//")) refuse("Missing proxy endpoint");
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty()) refuse("Missing proxy endpoint");
    check_brackets(authority);

    if (scheme == "vless") check_vless(authority);
    return value;
}

}  // namespace quolt::configuration
