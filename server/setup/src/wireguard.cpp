#include "quolt/setup/wireguard.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "quolt/base64.hpp"
#include "quolt/errors.hpp"
#include "quolt/ip.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/unicode.hpp"

namespace quolt::setup {

namespace wg_ingress {

namespace {

constexpr std::array<std::string_view, 3> kPrivateBlocks = {"10.0.0.0/8", "172.16.0.0/12",
                                                            "192.168.0.0/16"};

bool decimal_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ingress_network(std::string_view subnet) {
    const ip::Interface parsed = ip::parse_network(subnet);
    // A /24 overlaps one of the private blocks only by lying inside it.
    if (parsed.address.version != 4 || parsed.prefix != 24 ||
        std::none_of(kPrivateBlocks.begin(), kPrivateBlocks.end(),
                     [&](std::string_view block) { return subnets_overlap(subnet, block); })) {
        throw Refusal("WireGuard ingress needs a private /24");
    }
    return network_of(subnet);
}

std::string record(std::string_view network, int port) {
    return json::compact(json::Json{{"subnet", std::string(network)}, {"port", port}});
}

bool record_holds(std::string_view record, std::string_view network, int port) {
    const json::Json parsed = json::parse(record);
    if (!parsed.is_object() || parsed.size() != 2) return false;
    const auto subnet = parsed.find("subnet");
    const auto recorded_port = parsed.find("port");
    return subnet != parsed.end() && subnet->is_string() &&
           subnet->get_ref<const std::string&>() == network && recorded_port != parsed.end() &&
           recorded_port->is_number_integer() && *recorded_port == port;
}

std::string interface_file(std::string_view private_key, std::string_view network, int port) {
    const std::uint32_t first_host = ip::parse_ipv4(network.substr(0, network.find('/'))) + 1;
    std::string text = "[Interface]\n";
    text += "PrivateKey = " + std::string(private_key) + "\n";
    text += "Address = " + ip::format_ipv4(first_host) + "/24\n";
    text += "ListenPort = " + std::to_string(port) + "\n";
    text += "MTU = 1280\n";
    return text;
}

std::optional<std::string> generated_key(std::string_view output) {
    std::string key(unicode::trim(output));
    try {
        // The form wg writes: standard Base64 of 32 bytes, padded, unused bits zero.
        const std::string raw = base64::decode(key);
        if (raw.size() == 32 && base64::encode(raw) == key) return key;
    } catch (const ValidationError&) {
        // The decoder's message may quote the text: the caller names the fault without it.
    }
    return std::nullopt;
}

bool awg_listens_on(std::string_view awg_conf, int port) {
    const std::string wanted = std::to_string(port);
    for (std::string_view value : read_awg_conf(awg_conf).listen_ports) {
        if (!decimal_digits(value)) continue;
        value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
        if (value == wanted) return true;
    }
    return false;
}

}  // namespace wg_ingress

void configure_wireguard(Context& context, Server& entry, std::string_view subnet, int port) {
    using namespace wg_ingress;
    const std::string network = ingress_network(subnet);
    // One read serves both the overlap test here and the port test of a first installation.
    const std::string awg_conf = entry.read(kAwgConf);
    const std::string awg_network = awg_state(entry.name(), awg_conf).subnet;
    for (std::string_view other :
         {std::string_view(awg_network), std::string_view("10.253.31.0/30"),
          std::string_view("172.16.61.0/24")}) {
        if (subnets_overlap(network, other)) {
            throw Refusal("WireGuard ingress subnet overlaps another VPN network");
        }
    }
    const bool managed = entry.exists(kRecordPath);
    if (!managed && entry.exists(kInterfacePath)) {
        throw Refusal("Refusing to overwrite an unrelated wg0 configuration");
    }

    entry.check(
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y wireguard-tools");
    if (managed) {
        // Clients hold the key, network and port: the existing wg0.conf stays as it is.
        if (!record_holds(entry.read(kRecordPath), network, port)) {
            throw Refusal(
                "WG already configured with different settings; refusing to invalidate issued "
                "profiles");
        }
    } else {
        if (awg_listens_on(awg_conf, port)) {
            throw Refusal("WireGuard and AWG UDP ports must differ");
        }
        // Anything else that reached the output (a warning of wg, a shell's message) would end
        // up as a broken PrivateKey line that wg-quick refuses only at the next start.
        const auto key = generated_key(entry.check("wg genkey"));
        if (!key) {
            throw Refusal(entry.name() + ": wg genkey did not print a 32-byte Base64 private key");
        }
        entry.check("install -d -m 0700 /etc/wireguard");
        // The record goes last: until it is there, a later run takes wg0.conf for someone else's.
        entry.put(kInterfacePath, interface_file(*key, network, port), 0600);
        entry.put(kRecordPath, record(network, port), 0600);
    }

    configure_guard(context, entry);
    entry.check(routing::ufw_allow(port, "udp"));
    entry.check("systemctl daemon-reload && systemctl enable --now wg-quick@wg0");
    // The routing service takes in wg0 when it starts again.
    entry.check("systemctl restart rer-azezodo-routing");
    context.console.info("WireGuard ingress ready on UDP " + std::to_string(port) + ", subnet " +
                         network);
}

}  // namespace quolt::setup
