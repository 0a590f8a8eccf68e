/*
 * Reads the text of awg0.conf and derives what the setup needs from it: the client network, the
 * server's own address and the generation. The text is parsed line by line into one AwgConf, and
 * the functions that need an address refuse a configuration without one. Addresses are turned into
 * 32-bit numbers so that networks can be masked and compared; anything but IPv4 is refused there.
 * Functions that take a Server read the file anew at each call, so nothing is cached.
 */
#include "quolt/setup/awg_conf.hpp"

#include <cstdint>

#include "quolt/errors.hpp"
#include "quolt/ip.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace {

// LF is missing because the reader has already cut the text at it; CR counts as blank, so CR LF
// files give the same values.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Both views point into the line that was parsed and are valid only as long as its text.
struct Directive {
    std::string_view key;    // as written
    std::string_view value;  // trimmed
};

// "key = value" with optional blanks before the key and around "="; the key ends at the first
// blank or "=".
std::optional<Directive> directive(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end]) && line[end] != '=') ++end;
    std::string_view key = line.substr(0, end);
    std::string_view rest = line.substr(end);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // Section headers such as "[Peer]" end here, and so does a key followed by a second word
    // before the "=".
    if (key.empty() || !rest.starts_with('=')) return std::nullopt;
    return Directive{key, trimmed(rest.substr(1))};
}

std::uint32_t ipv4_value(const ip::Address& address) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | address.bytes[i];
    return value;
}

std::uint32_t mask(unsigned prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0; a prefix of 24
    // gives 0xFFFFFF00.
    return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
}

struct Ipv4Network {
    std::uint32_t address;
    unsigned prefix;
};

Ipv4Network ipv4_network(std::string_view text, bool strict) {
    ip::Interface parsed = strict ? ip::parse_network(text) : ip::parse_interface(text);
    if (parsed.address.version != 4) throw Refusal("IPv4 subnet required");
    return {ipv4_value(parsed.address) & mask(parsed.prefix), parsed.prefix};
}

}  // namespace

AwgConf read_awg_conf(std::string_view text) {
    utf8::check(text);
    AwgConf conf;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto found = directive(line);
        if (!found) continue;
        if (!conf.address && equal_ignoring_case(found->key, "Address")) {
            std::string_view first = trimmed(found->value.substr(0, found->value.find(',')));
            if (!first.empty()) conf.address = std::string(first);
        } else if (equal_ignoring_case(found->key, "ListenPort")) {
            conf.listen_ports.emplace_back(found->value);
        } else if (found->key == "HeaderProtectionKey") {
            // The key's presence alone counts, even with an empty value; unlike Address, its
            // spelling must match in case.
            conf.header_protection = true;
        } else if (found->key == "#_Name" && !found->value.empty()) {
            conf.peer_names.emplace_back(found->value);
        }
    }
    return conf;
}

std::string network_of(std::string_view interface_address) {
    Ipv4Network network = ipv4_network(interface_address, false);
    return ip::format_ipv4(network.address) + "/" + std::to_string(network.prefix);
}

namespace {

// The result refers into `conf`, which must outlive it.
const std::string& required_address(const AwgConf& conf, std::string_view name) {
    if (!conf.address) throw Refusal(std::string(name) + ": no Address in awg0.conf");
    return *conf.address;
}

}  // namespace

AwgState awg_state(std::string_view name, std::string_view text) {
    AwgConf conf = read_awg_conf(text);
    return {network_of(required_address(conf, name)), conf.header_protection ? "3.1" : "2.0"};
}

std::string awg_address(Server& server) {
    const AwgConf conf = read_awg_conf(server.read(kAwgConf));
    const ip::Interface parsed = ip::parse_interface(required_address(conf, server.name()));
    if (parsed.address.version != 4) throw Refusal("IPv4 subnet required");
    return ip::format_ipv4(ipv4_value(parsed.address));
}

AwgState awg_subnet_and_generation(Server& server) {
    return awg_state(server.name(), server.read(kAwgConf));
}

bool subnets_overlap(std::string_view first, std::string_view second) {
    Ipv4Network a = ipv4_network(first, true);
    Ipv4Network b = ipv4_network(second, true);
    unsigned shorter = std::min(a.prefix, b.prefix);
    return (a.address & mask(shorter)) == (b.address & mask(shorter));
}

}  // namespace quolt::setup
