/*
 * Checks a Host header value by splitting it into name and port, comparing the port first, then
 * accepting the name only as localhost or a loopback address literal.
 */
#include "host.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <quolt/ascii.hpp>
#include <quolt/errors.hpp>
#include <quolt/ip.hpp>
#include <string>

namespace quolt::control {

namespace {

// Turns the parser's ValidationError into an empty result, so a host that is no address is refused
// rather than thrown on.
std::optional<ip::Address> address_of(std::string_view text) {
    try {
        return ip::parse_address(text);
    } catch (const ValidationError&) {
        return std::nullopt;
    }
}

bool is_localhost(std::string_view name) {
    return std::ranges::equal(name, std::string_view("localhost"),
                              [](char a, char b) { return ascii::lower(a) == b; });
}

// IPv6 only in brackets, as a URL writes it; no zone, which names an interface, not this host.
bool is_loopback_literal(std::string_view name) {
    const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
    if (bracketed) name = name.substr(1, name.size() - 2);
    const std::optional<ip::Address> address = address_of(name);
    if (!address || address->version != (bracketed ? 6 : 4) || !address->zone.empty()) return false;
    if (address->version == 4) return address->bytes[0] == 127;
    constexpr std::array<unsigned char, 16> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return address->bytes == ipv6_loopback;
}

}  // namespace

bool names_loopback_service(std::string_view host, std::uint16_t port) {
    // The last colon, because an IPv6 literal has its own: [::1]:8080 splits into [::1] and 8080.
    const auto colon = host.rfind(':');
    // Compared as text, so 08080 does not match port 8080.
    if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    const std::string_view name = host.substr(0, colon);
    return is_localhost(name) || is_loopback_literal(name);
}

}  // namespace quolt::control
