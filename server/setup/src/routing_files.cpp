/*
 * Builds the texts of cascade routing as strings: the JSON state, systemd units and timers, kernel
 * settings, and shell commands. Nothing here touches a machine; the caller writes or runs the
 * result. The chosen Link selects the wording, the interface and the unit to wait for, so the
 * three helpers for these must agree on one link. The units also depend on each other: the guard
 * starts before the tunnels and the routing unit, and the timers start oneshot services that go
 * inactive when done.
 */
#include <string>

#include "quolt/errors.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/routing.hpp"

namespace quolt::setup::routing {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string_view transport_word(Link link) {
    return link == Link::ssh ? "SSH" : "AWG";
}

std::string_view exit_interface(Link link) {
    return link == Link::ssh ? "tun31" : "awg1";
}

std::string_view link_unit_name(Link link) {
    return link == Link::ssh ? "rer-azezodo-ssh.service" : "awg-quick@awg1.service";
}

// The match is exact and case-sensitive, so "AWG" or an empty text throws just like an unknown
// word.
Link parse_link(std::string_view text) {
    if (text == "awg") return Link::awg;
    if (text == "ssh") return Link::ssh;
    throw ValidationError("Unknown transport: " + std::string(text));
}

std::string state_json(std::string_view exit_ip, std::string_view subnet, Link link) {
    const json::Json state = {{"exit", std::string(exit_ip)},
                              {"subnet", std::string(subnet)},
                              {"link", std::string(link_name(link))}};
    // Escaping keeps the state pure ASCII whatever the arguments hold.
    return json::compact(state, json::NonAscii::escape);
}

// Reads back only the link that state_json wrote; the exit and subnet are neither needed nor
// checked here.
Link state_link(std::string_view state) {
    const json::Json parsed = json::parse(state);
    if (!parsed.is_object()) throw ValidationError("Routing state is not a JSON object");
    const auto link = parsed.find("link");
    if (link == parsed.end() || !link->is_string()) {
        throw ValidationError("Routing state names no transport");
    }
    return parse_link(link->get<std::string>());
}

// Expects lines of a peer key, a blank and a time in seconds, where 0 means that the peer has
// never connected. One nonzero time is enough; empty input gives false.
bool any_handshake(std::string_view latest_handshakes) {
    std::string_view rest = latest_handshakes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack its LF. Without this case npos + 1 would wrap to 0 and the loop
        // would read the same line forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        std::size_t start = line.size();
        while (start > 0 && digit(line[start - 1])) --start;
        // Skips lines without a trailing number, with nothing before it, or with digits that
        // merely end a longer word: "abc123" does not count, "abc 123" does.
        if (start == line.size() || start == 0 || !blank(line[start - 1])) continue;
        // Looking for a nonzero digit avoids a conversion, so no length of number can overflow.
        if (line.substr(start).find_first_not_of('0') != std::string_view::npos) return true;
    }
    return false;
}

// The link is only wanted, so routing still runs when the tunnel fails to start, while a failed
// guard stops it. The script takes the subnet before the exit address, the reverse of the
// parameters here, and each must be a single word because systemd splits ExecStart at blanks.
// There is no RemainAfterExit: a unit that stayed active would not be run again by the timer.
std::string routing_unit(std::string_view exit_ip, std::string_view subnet, Link link) {
    return "[Unit]\n"
           "Description=AWG client cascade routing, exit via " +
           std::string(transport_word(link)) +
           "\n"
           "Wants=network-online.target " +
           std::string(link_unit_name(link)) +
           "\n"
           "After=network-online.target awg-quick@awg0.service " +
           std::string(link_unit_name(link)) +
           "\n"
           "Requires=rer-azezodo-guard.service\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=/usr/local/sbin/rer-azezodo-routing " +
           std::string(subnet) + " " + std::string(exit_ip) + " " +
           std::string(exit_interface(link)) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string routing_timer() {
    return "[Unit]\n"
           "Description=Reconcile cascade routes after tunnel recreation\n"
           "[Timer]\n"
           "OnBootSec=30s\n"
           "OnUnitActiveSec=60s\n"
           "Unit=rer-azezodo-routing.service\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// Before= sets the order without starting the units it lists. RemainAfterExit keeps the guard
// active after its script ends, so units that require it do not run it again.
std::string guard_unit() {
    return "[Unit]\n"
           "Description=Block VPN forwarding until cascade policy is installed\n"
           "Before=awg-quick@awg0.service wg-quick@wg0.service rer-azezodo-routing.service "
           "ssh.service sshd.service\n"
           "[Service]\n"
           "Type=oneshot\n"
           "RemainAfterExit=yes\n"
           "ExecStart=/usr/local/sbin/rer-azezodo-guard\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Requires= alone sets no order; with After= the unit waits for the guard and does not start if
// the guard fails.
std::string guard_drop_in() {
    return "[Unit]\n"
           "Requires=rer-azezodo-guard.service\n"
           "After=rer-azezodo-guard.service\n";
}

// Value 2 is loose reverse-path filtering: a source need only be reachable through some interface,
// which suits replies that return by another tunnel. The default entry covers interfaces created
// later.
std::string kernel_settings() {
    return "net.ipv4.ip_forward=1\n"
           "net.ipv4.conf.all.rp_filter=2\n"
           "net.ipv4.conf.default.rp_filter=2\n";
}

// Without ufw, or with it inactive, the if statement ends with status 0, so a caller that checks
// the status goes on.
std::string ufw_allow(int port, std::string_view protocol) {
    return "if command -v ufw >/dev/null && ufw status | grep -q \"Status: active\"; then ufw "
           "allow " +
           std::to_string(port) + "/" + std::string(protocol) + "; fi";
}

std::string local_refusal_command(std::string_view tool, std::string_view account) {
    // The account's connections are TCP connections that it opens itself. Its name lookups stay
    // open: Ubuntu's resolver listens on 127.0.0.53 port 53, over UDP and TCP.
    const std::string rule = "-p tcp ! --dport 53 -m owner --uid-owner " + std::string(account) +
                             " -m addrtype --dst-type LOCAL -j REJECT --reject-with tcp-reset";
    // Waits up to ten seconds for the xtables lock instead of failing at once when another process
    // holds it.
    const std::string run = std::string(tool) + " -w 10 ";
    // At the head of OUTPUT, ahead of any firewall's blanket accept for the loopback; once.
    return run + "-C OUTPUT " + rule + " 2>/dev/null || " + run + "-I OUTPUT 1 " + rule;
}

// The plus sign runs the command with full privileges even if the service has a User= line. The
// command stands inside single quotes, so the account must contain none. A kernel without IPv6
// skips the second rule and still succeeds.
std::string local_refusal_unit_lines(std::string_view account) {
    return "ExecStartPre=+/bin/sh -c '" + local_refusal_command("iptables", account) +
           "'\n"
           "ExecStartPre=+/bin/sh -c 'test ! -e /proc/net/if_inet6 || " +
           local_refusal_command("ip6tables", account) + "'\n";
}

// A missing list file makes systemd skip the run without marking it failed. A oneshot service has
// no start timeout by default, so the 720 seconds bound a stuck download.
std::string updater_unit() {
    return "[Unit]\n"
           "Description=Update AmneziaWG Russian IP bypass list from ranvo\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "ConditionPathExists=/etc/rer-azezodo/amnezia-ip.json\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=/usr/local/sbin/rer-azezodo-update\n"
           "TimeoutStartSec=720\n";
}

// Runs start between 03:00 and 03:30 UTC; Persistent makes up for a run missed while the machine
// was off.
std::string updater_timer() {
    return "[Unit]\n"
           "Description=Daily refresh of AmneziaWG cascade Russian IP ranges\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=*-*-* 03:00:00 UTC\n"
           "RandomizedDelaySec=30m\n"
           "Persistent=true\n"
           "Unit=rer-azezodo-update.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// Swaps in the staged list and keeps it only if routing restarts with it. The restart waits for
// the oneshot script, so its failure is seen here; the backup then returns and the script still
// exits with 1. The staged path goes in unquoted and must need no quoting.
std::string list_update_script(std::string_view staged_path) {
    const std::string staged(staged_path);
    return "set -eu\n"
           "trap 'rm -f " +
           staged +
           "' EXIT\n"
           "cp -f /etc/rer-azezodo/amnezia-ip.json /etc/rer-azezodo/amnezia-ip.json.bak\n"
           "mv " +
           staged +
           " /etc/rer-azezodo/amnezia-ip.json\n"
           "if ! systemctl restart rer-azezodo-routing; then\n"
           "  cp -f /etc/rer-azezodo/amnezia-ip.json.bak /etc/rer-azezodo/amnezia-ip.json\n"
           "  systemctl restart rer-azezodo-routing\n"
           "  exit 1\n"
           "fi\n";
}

}  // namespace quolt::setup::routing
