#pragma once
// Split routing on the entry server, its forwarding guard and the IP-range list updates.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// `subnet`: the entry server's AmneziaWG client network in CIDR text. `list_file`: a local list to
// upload, or none to keep the list already on the server.
void configure_routing(Context& context, Server& entry, std::string_view exit_ip,
                       std::string_view subnet,
                       const std::optional<std::filesystem::path>& list_file,
                       Link link = Link::awg);
void configure_guard(Context& context, Server& entry);
void configure_auto_update(Context& context, Server& entry);
// `list_path`: a local list file that the caller has validated.
void update_list(Context& context, Server& entry, const std::filesystem::path& list_path);
// Uploads the script that routes the proxy accounts' connections (Happ's and SOCKS users').
void put_socks_routing_script(Context& context, Server& entry);

// The transport that an installed cascade uses: the routing state's if there is one, else what the
// routing unit names, else `fallback` (nothing installed yet). A routing state that does not parse
// or names no known transport is a ValidationError.
Link installed_link(Server& entry, Link fallback);

// The pieces that the routing stages write and read, each testable by itself.
namespace routing {

inline constexpr std::string_view kRoutingUnitPath =
    "/etc/systemd/system/rer-azezodo-routing.service";
inline constexpr std::string_view kStatePath = "/etc/rer-azezodo/state.json";
inline constexpr std::string_view kSocksRoutingScriptPath =
    "/usr/local/sbin/rer-azezodo-ssh-socks-routing";

// The transport's word in texts ("AWG", "SSH"), its interface toward the exit server ("awg1",
// "tun31") and the unit that carries it.
std::string_view transport_word(Link link);
std::string_view exit_interface(Link link);
std::string_view link_unit_name(Link link);

// "awg" or "ssh"; ValidationError "Unknown transport: <text>" for anything else.
Link parse_link(std::string_view text);

// The routing state: {"exit": ..., "subnet": ..., "link": ...} on one line, no final LF.
std::string state_json(std::string_view exit_ip, std::string_view subnet, Link link);
// The transport named by a routing state; ValidationError when it does not parse as one.
Link state_link(std::string_view state);

// Whether `awg show <interface> latest-handshakes` output shows any handshake: some line ends in
// a number, after white space, that is not 0.
bool any_handshake(std::string_view latest_handshakes);

std::string routing_unit(std::string_view exit_ip, std::string_view subnet, Link link);
std::string routing_timer();
std::string guard_unit();
std::string guard_drop_in();
std::string kernel_settings();
// Opens `port` ("tcp" or "udp") where UFW is installed and active; succeeds doing nothing
// elsewhere.
std::string ufw_allow(int port, std::string_view protocol);
// A shell command for `tool` (iptables or ip6tables) that refuses the TCP connections of `account`
// (a plain account name, used as it is inside a unit's quotes) to the server's own addresses: the
// loopback and every interface's, name lookups (port 53) apart. A proxy account (SOCKS, Happ)
// opens connections for its clients: without it they could reach what listens there for the
// server alone, the device panel and sshd's loopback (which Fail2Ban never bans) among it. The
// rule goes to the head of OUTPUT when it is not there yet, so repeats leave exactly one.
std::string local_refusal_command(std::string_view tool, std::string_view account);
// The unit lines that put that refusal in place for `account` before the unit starts, for IPv4
// and, where the kernel has it, IPv6; with full privileges whatever account the unit runs as.
std::string local_refusal_unit_lines(std::string_view account);
std::string updater_unit();
std::string updater_timer();
// The manual update's script: the staged list replaces the list, which goes back when the routing
// service does not restart with the new one.
std::string list_update_script(std::string_view staged_path);

}  // namespace routing
}  // namespace quolt::setup
