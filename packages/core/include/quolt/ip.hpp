#pragma once
// IPv4 and IPv6 addresses, interface addresses and networks, parsed strictly, and the public IPv4
// test. Failures are ValidationErrors with this parser's own short messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quolt::ip {

// IPv6 zone names: ASCII letters, digits, '_', '.' and '-', 1 to 15 characters.
inline constexpr std::size_t max_zone_length = 15;

struct Address {
    int version = 4;                       // 4 or 6
    std::array<unsigned char, 16> bytes{};  // network order; an IPv4 address uses the first four
    std::string zone;                       // IPv6 zone name (the text after '%'), or empty
};

// IPv4 in dotted-decimal form: four parts of ASCII digits, 0..255, no leading zeros.
std::uint32_t parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// An IPv4 address as above, or an IPv6 address in any standard text form (with an embedded
// dotted IPv4 tail and a zone suffix allowed).
Address parse_address(std::string_view text);

struct Interface {
    Address address;
    unsigned prefix = 0;  // 0..32 or 0..128
    bool masked = false;  // the prefix was written as a dotted netmask or host mask
};

// An address optionally followed by '/' and a decimal prefix length or, for IPv4, a dotted
// netmask or host mask. Host bits may be set.
Interface parse_interface(std::string_view text);

// The same syntax, but the address must be the network's own: host bits below the prefix zero.
Interface parse_network(std::string_view text);

// False for the special-purpose IPv4 blocks that cannot be a server's public address (0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24 except .9 and .10, 192.0.2/24, 192.168/16,
// 198.18/15, 198.51.100/24, 203.0.113/24, 240/4); multicast counts as public.
bool is_public_ipv4(std::uint32_t address);

// A network is not public when its first and last address lie in the same one of those blocks,
// neither of them being 192.0.0.9 or 192.0.0.10.
bool is_public_ipv4_network(std::uint32_t network, unsigned prefix);

}  // namespace quolt::ip
