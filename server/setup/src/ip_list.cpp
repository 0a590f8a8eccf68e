/*
 * Checks a JSON list of networks and counts the distinct ones. The text is parsed, each entry's
 * hostname is trimmed and read as a network, and anything but a public IPv4 network is refused
 * with its position and normalised text. The file-level function wraps the text-level one and
 * turns its errors into a refusal that names the file.
 */
#include "quolt/setup/ip_list.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/ip.hpp"
#include "quolt/json.hpp"
#include "quolt/unicode.hpp"

namespace quolt::setup {

namespace {

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::".
std::string canonical_ipv6(const std::array<unsigned char, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    // Two bytes form one group, high byte first: 0x20 and 0x01 give 0x2001.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // Start 8 means no run was found, and length 1 makes the strict comparison below demand at
    // least two zeros. Being strict, it also keeps the first of equal runs: groups 1 0 0 2 0 0 3 4
    // become 1::2:0:0:3:4.
    std::size_t best = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > best_length) best = i, best_length = end - i;
        i = end == i ? i + 1 : end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            text += "::";
            // The loop's own increment supplies the last step past the run.
            i += best_length - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no separator is added.
        if (!text.empty() && text.back() != ':') text += ':';
        std::string group;
        // The empty test makes the loop run once for a zero group, which then prints as "0" rather
        // than nothing.
        for (unsigned value = groups[i]; value != 0 || group.empty(); value >>= 4) {
            group.insert(group.begin(), kHex[value & 0xF]);
        }
        text += group;
    }
    return text;
}

std::string canonical_cidr(const ip::Interface& network, std::uint32_t ipv4) {
    std::string address = network.address.version == 4 ? ip::format_ipv4(ipv4)
                                                       : canonical_ipv6(network.address.bytes);
    return address + "/" + std::to_string(network.prefix);
}

}  // namespace

std::size_t count_networks(std::string_view text) {
    // The list format allows a byte-order mark.
    const json::Json root = json::parse(text, json::Bom::allow);
    if (!root.is_array()) throw ValidationError("JSON root must be an array");
    // Keyed by address and prefix, so a repeated network counts once while the same address with
    // two prefixes counts twice.
    std::set<std::pair<std::uint32_t, unsigned>> networks;
    std::size_t index = 0;
    for (const auto& element : root) {
        const std::string at = std::to_string(++index);
        if (!element.is_object()) throw ValidationError("Invalid hostname at entry " + at);
        auto hostname = element.find("hostname");
        if (hostname == element.end() || !hostname->is_string()) {
            throw ValidationError("Invalid hostname at entry " + at);
        }
        const ip::Interface network =
            ip::parse_network(unicode::trim(hostname->get_ref<const std::string&>()));
        // Stays 0 for an IPv6 entry; the message below then prints the address bytes instead of
        // this value.
        std::uint32_t address = 0;
        if (network.address.version == 4) {
            // Packs the bytes high to low: 1, 2, 3, 0 become 0x01020300.
            for (int i = 0; i < 4; ++i) address = address << 8 | network.address.bytes[i];
        }
        // The order matters: the public-range test is reached only with a real IPv4 address and a
        // prefix of 8 or longer.
        if (network.address.version != 4 || network.prefix < 8 ||
            !ip::is_public_ipv4_network(address, network.prefix)) {
            throw ValidationError("Non-public/non-IPv4 network at entry " + at + ": " +
                                  canonical_cidr(network, address));
        }
        networks.emplace(address, network.prefix);
    }
    // The limits apply to distinct networks, not to the number of entries.
    if (networks.size() < kMinNetworks || networks.size() > kMaxNetworks) {
        throw ValidationError("Unexpected number of networks: " + std::to_string(networks.size()));
    }
    return networks.size();
}

std::size_t cidrs(const std::filesystem::path& path) {
    try {
        return count_networks(files::read(path));
    } catch (const Error& failure) {
        throw Refusal("Invalid " + path.string() + ": " + failure.what());
    }
}

}  // namespace quolt::setup
