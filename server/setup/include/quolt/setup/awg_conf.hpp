#pragma once
// What the engine reads from a server's awg0.conf: its address, its AmneziaWG generation, its
// listening ports and the names of its client peers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quolt/setup/server.hpp"

namespace quolt::setup {

inline constexpr const char* kAwgConf = "/etc/amnezia/amneziawg/awg0.conf";

struct AwgConf {
    std::optional<std::string> address;     // the first Address value, up to its first comma
    bool header_protection = false;         // a HeaderProtectionKey line: generation 3.1
    std::vector<std::string> listen_ports;  // every ListenPort value (key in any case), trimmed
    std::vector<std::string> peer_names;    // from the client manager's "#_Name = <name>" lines
};

// Throws ValidationError for text that is not UTF-8.
AwgConf read_awg_conf(std::string_view text);

struct AwgState {
    std::string subnet;      // the client network, host bits cleared: 172.16.17.0/24
    std::string generation;  // "2.0" or "3.1"
};

// The network and generation that awg0.conf describes; `name` prefixes the refusal of a file
// without an Address.
AwgState awg_state(std::string_view name, std::string_view text);

AwgState awg_subnet_and_generation(Server& server);

// The server's own address on its AmneziaWG interface, without the prefix length: 172.16.17.1.
std::string awg_address(Server& server);

// The client network that an installer setting such as 172.16.61.1/24 gives.
std::string network_of(std::string_view interface_address);

// Whether two IPv4 networks in CIDR text share an address.
bool subnets_overlap(std::string_view first, std::string_view second);

}  // namespace quolt::setup
