/*
 * Turns text into IPv4 and IPv6 addresses, interfaces and networks, and sorts IPv4 addresses into
 * public and special-purpose ones. Text with a prefix is split at the slash in interface_value;
 * read_address then picks the family by looking for a colon and hands over to ipv4_value or
 * ipv6_bytes. Those inner parsers report failure through an empty optional or false, and their
 * callers raise the ValidationError, so the message can quote the whole input. As a number, an
 * IPv4 address has its first part in the top byte; in an Address it fills the first four of the
 * sixteen bytes.
 */
#include "quolt/ip.hpp"

#include <optional>
#include <stdexcept>

#include "quolt/ascii.hpp"
#include "quolt/errors.hpp"
#include "quolt/quoted.hpp"

namespace quolt::ip {

namespace {

// Four parts of one to three ASCII digits, each 0..255, "0" but no other leading zero.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
    std::uint32_t result = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit stays unread and
        // then fails the test for a dot or for the end of the text.
        while (pos < text.size() && ascii::is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        result = (result << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return result;
}

// Writes the most significant byte first and leaves the other twelve bytes as they were.
void put_ipv4(std::array<unsigned char, 16>& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<unsigned char>(value >> 24);
    bytes[at + 1] = static_cast<unsigned char>(value >> 16);
    bytes[at + 2] = static_cast<unsigned char>(value >> 8);
    bytes[at + 3] = static_cast<unsigned char>(value);
}

// Groups of one to four hex digits separated by ':', at most one "::" standing for one or more
// zero groups, optionally ending in a dotted IPv4 tail that fills the last two groups.
std::optional<std::array<unsigned char, 16>> ipv6_bytes(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    int count = 0;  // groups written so far
    int gap = -1;   // index of the group where "::" stands, if any
    std::size_t pos = 0;

    if (text.starts_with("::")) {
        gap = 0;
        pos = 2;
        // A bare "::" is the all-zero address. It has to return here because the loop below
        // insists on at least one group.
        if (pos == text.size()) return std::array<unsigned char, 16>{};
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }

    while (true) {
        // One group, or the IPv4 tail.
        std::size_t start = pos;
        while (pos < text.size() && ascii::hex_value(text[pos]) >= 0) ++pos;
        if (pos < text.size() && text[pos] == '.') {
            // The tail takes two groups, so at most six may come before it; this also keeps the
            // two writes inside the array.
            if (count > 6) return std::nullopt;
            auto v4 = ipv4_value(text.substr(start));
            if (!v4) return std::nullopt;
            groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(*v4 & 0xffff);
            pos = text.size();
            break;
        }
        std::size_t digits = pos - start;
        // The count is tested before the write below, so a ninth group is refused instead of
        // landing past the array.
        if (digits == 0 || digits > 4 || count == 8) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = start; i < pos; ++i) value = value * 16 + ascii::hex_value(text[i]);
        groups[count++] = static_cast<std::uint16_t>(value);

        if (pos == text.size()) break;
        if (text[pos] != ':') return std::nullopt;
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            if (gap >= 0) return std::nullopt;
            // Groups below this index belong at the front of the address, those from it on at the
            // end.
            gap = count;
            ++pos;
            // An address may end in "::", as "fe80::" does, with no group after it.
            if (pos == text.size()) break;
        } else if (pos == text.size()) {
            return std::nullopt;  // a single trailing ':'
        }
    }

    // Without "::" all eight groups must be written out; with it at most seven, since it stands
    // for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
    std::array<std::uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        // For "1::2:3", count is 3 and gap is 1, so tail is 2: the 1 goes to full[0], 2 and 3 go
        // to full[6] and full[7], and the groups between stay zero.
        int tail = count - gap;
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    }
    std::array<unsigned char, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xff);
    }
    return bytes;
}

// An interface name as the system names one: tools split or refuse anything wider, so a zone that
// holds a blank would turn into two words further down (a DNS entry and a search domain).
bool is_zone_name(std::string_view zone) {
    if (zone.empty() || zone.size() > max_zone_length) return false;
    for (char c : zone)
        if (!ascii::is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// Parses into `address` in place: the validator calls this for every item of long lists, and
// building and moving optional addresses showed in its profile.
bool read_address(std::string_view text, Address& address) {
    if (text.find(':') == std::string_view::npos) {
        auto v4 = ipv4_value(text);
        if (!v4) return false;
        address.version = 4;
        put_ipv4(address.bytes, 0, *v4);
        return true;
    }
    std::string_view body = text;
    std::size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        std::string_view zone = text.substr(percent + 1);
        if (!is_zone_name(zone)) return false;
        // The zone is stored before the address part is checked, so after a false return `address`
        // may be half filled and must be discarded.
        address.zone = std::string(zone);
        body = text.substr(0, percent);
    }
    auto bytes = ipv6_bytes(body);
    if (!bytes) return false;
    address.version = 6;
    address.bytes = *bytes;
    return true;
}

// The prefix length of a mask with contiguous ones from the top, if it is one.
std::optional<unsigned> netmask_prefix(std::uint32_t mask) {
    std::uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;
    unsigned prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
    return prefix;
}

Interface interface_value(std::string_view text) {
    std::size_t slash = text.find('/');
    std::string_view address_text = text.substr(0, slash);
    Interface result;
    if (!read_address(address_text, result.address))
        throw ValidationError("Invalid IP address: " + quoted(text));
    unsigned max_prefix = result.address.version == 4 ? 32 : 128;
    if (slash == std::string_view::npos) {
        // An address without a slash stands for a single host, /32 or /128.
        result.prefix = max_prefix;
        return result;
    }
    std::string_view prefix = text.substr(slash + 1);
    auto bad_prefix = [&] { return ValidationError("Invalid prefix length in " + quoted(text)); };
    if (prefix.empty() || prefix.find('/') != std::string_view::npos) throw bad_prefix();

    bool all_digits = true;
    for (char c : prefix) all_digits = all_digits && ascii::is_digit(c);
    if (all_digits) {
        unsigned value = 0;
        for (char c : prefix) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Testing after each digit keeps value from overflowing however long the text is.
            // Leading zeros pass: "/024" is 24.
            if (value > max_prefix) throw bad_prefix();
        }
        result.prefix = value;
        return result;
    }
    if (result.address.version == 4) {
        if (auto mask = ipv4_value(prefix)) {
            result.masked = true;
            if (auto p = netmask_prefix(*mask)) {
                result.prefix = *p;
                return result;
            }
            // A host mask: the ones at the bottom mark the host part.
            if (auto p = netmask_prefix(~*mask)) {
                result.prefix = *p;
                return result;
            }
            throw ValidationError("Invalid netmask in " + quoted(text));
        }
    }
    throw bad_prefix();
}

// The base must have its host bits clear, or in_block can never match it.
struct Block {
    std::uint32_t base;
    unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Block special_blocks[] = {
    {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},   {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},
};

// 192.0.0.9 and 192.0.0.10 are globally reachable anycast addresses inside 192.0.0.0/24.
constexpr bool is_public_exception(std::uint32_t address) {
    return address == v4(192, 0, 0, 9) || address == v4(192, 0, 0, 10);
}

constexpr std::uint32_t mask_of(unsigned prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. Callers must keep
    // prefix at 32 or below.
    return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

constexpr bool in_block(std::uint32_t address, const Block& block) {
    return (address & mask_of(block.prefix)) == block.base;
}

}  // namespace

std::uint32_t parse_ipv4(std::string_view text) {
    auto value = ipv4_value(text);
    if (!value) throw ValidationError("Invalid IPv4 address: " + quoted(text));
    return *value;
}

std::string format_ipv4(std::uint32_t address) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text += '.';
        text += std::to_string((address >> shift) & 0xff);
    }
    return text;
}

Address parse_address(std::string_view text) {
    Address address;
    if (!read_address(text, address)) throw ValidationError("Invalid IP address: " + quoted(text));
    return address;
}

Interface parse_interface(std::string_view text) {
    return interface_value(text);
}

// Unlike parse_interface, refuses an address with bits set beyond the prefix.
Interface parse_network(std::string_view text) {
    Interface result = interface_value(text);
    const auto& bytes = result.address.bytes;
    std::size_t size = result.address.version == 4 ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned first_bit = static_cast<unsigned>(i) * 8;
        unsigned char host_mask = 0xff;
        if (result.prefix >= first_bit + 8) continue;
        if (result.prefix > first_bit)
            host_mask = static_cast<unsigned char>(0xff >> (result.prefix - first_bit));
        if (bytes[i] & host_mask) throw ValidationError("Host bits set in network " + quoted(text));
    }
    return result;
}

bool is_public_ipv4(std::uint32_t address) {
    if (is_public_exception(address)) return true;
    for (const Block& block : special_blocks)
        if (in_block(address, block)) return false;
    return true;
}

bool is_public_ipv4_network(std::uint32_t network, unsigned prefix) {
    // Also protects mask_of, which cannot shift by a negative amount.
    if (prefix > 32) throw std::invalid_argument("IPv4 prefix length above 32");
    std::uint32_t first = network & mask_of(prefix);
    std::uint32_t last = first | ~mask_of(prefix);
    if (is_public_exception(first) || is_public_exception(last)) return true;
    for (const Block& block : special_blocks)
        if (in_block(first, block) && in_block(last, block)) return false;
    return true;
}

}  // namespace quolt::ip
