/*
 * Sets up split routing on the entry server over either the AWG or the SSH link: address list,
 * scripts, guard, service unit and timer. The old unit is read before the new one replaces it, so
 * a failed activation can put it back. The state file is written only after activation succeeds,
 * and installed_link() consults it first.
 */
#include "quolt/setup/routing.hpp"

#include "quolt/errors.hpp"
#include "quolt/files.hpp"

namespace quolt::setup {

namespace {

using namespace routing;

constexpr std::string_view kListPath = "/etc/rer-azezodo/amnezia-ip.json";
// Restarting the guard restarts awg-quick@awg0 and, through its Requires=, the SSH link unit: the
// link gets a minute to come back before it counts as down.
constexpr std::string_view kSshLinkActive =
    "timeout 60 sh -c 'until systemctl is-active -q rer-azezodo-ssh.service; do sleep 1; done'";

// Starts the link and the routing service on the new unit. When that fails, the previous unit
// goes back and is started again (its outcome does not matter: the first failure is the one
// reported).
void activate(Server& entry, Link link, const std::optional<std::string>& previous_unit) {
    try {
        // systemd must reread the replaced unit file first, or the restart below would still use
        // the old definition.
        entry.check("systemctl daemon-reload");
        if (link == Link::awg) {
            entry.check("systemctl enable awg-quick@awg1 && systemctl restart awg-quick@awg1");
        } else {
            entry.check(kSshLinkActive);
        }
        entry.check("systemctl enable rer-azezodo-routing && systemctl restart rer-azezodo-routing",
                    true);
    } catch (const Error&) {
        // On a first installation there is no previous unit to return to, and the new one stays in
        // place.
        if (previous_unit && !previous_unit->empty()) {
            try {
                entry.put(kRoutingUnitPath, *previous_unit, 0644);
                entry.run("systemctl daemon-reload && systemctl restart rer-azezodo-routing");
            } catch (const Error&) {
                // The restore is best effort; the caller hears of the failure that started it.
            }
        }
        throw;
    }
}

// A missing handshake is only reported and does not stop the setup. When awg show itself fails
// there is no output to judge, so nothing is said.
void warn_without_handshake(Context& context, Server& entry) {
    const RunResult shown = entry.run("awg show awg1 latest-handshakes");
    if (shown.status == 0 && !any_handshake(shown.output)) {
        context.console.info("WARNING: no AWG1 handshake yet. Check exit firewall and endpoint.");
    }
}

}  // namespace

void put_socks_routing_script(Context& context, Server& entry) {
    entry.put(routing::kSocksRoutingScriptPath,
              server_resource(context, "awg-ssh-socks-routing.sh"), 0750);
}

void configure_routing(Context& context, Server& entry, std::string_view exit_ip,
                       std::string_view subnet,
                       const std::optional<std::filesystem::path>& list_file, Link link) {
    const std::string interface(exit_interface(link));
    context.console.info("Entry: configuring IP split routing over " +
                         std::string(transport_word(link)) + " / " + interface);
    entry.check("mkdir -p /etc/rer-azezodo /usr/local/libexec /usr/local/sbin");
    entry.check(
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y ipset iptables "
        "python3 util-linux");
    // A given list replaces the installed one; without it the installed list is kept. If there is
    // neither, the run stops here, before a script or unit has been changed.
    if (list_file) {
        entry.put(kListPath, files::read(*list_file), 0600);
    } else if (!entry.exists(kListPath)) {
        throw Refusal("Entry JSON list missing; cannot switch transport");
    }
    entry.put("/usr/local/libexec/awg-json-to-ipset.py",
              server_resource(context, "json_to_ipset.py"), 0755);
    entry.put("/usr/local/sbin/rer-azezodo-routing", server_resource(context, "awg-routing.sh"),
              0750);
    // Refreshed only where it is already installed; this function does not introduce it.
    if (entry.exists(kSocksRoutingScriptPath)) put_socks_routing_script(context, entry);
    configure_guard(context, entry);

    // Has to be read before the put below overwrites the file; it stays empty when no unit was
    // installed.
    std::optional<std::string> previous_unit;
    if (entry.exists(kRoutingUnitPath)) previous_unit = entry.read(kRoutingUnitPath);
    entry.put(kRoutingUnitPath, routing_unit(exit_ip, subnet, link), 0644);
    activate(entry, link, previous_unit);
    if (link == Link::awg) warn_without_handshake(context, entry);

    // activate() throws on failure, so this line is not reached then and an existing state file
    // keeps naming the previous link.
    entry.put(kStatePath, state_json(exit_ip, subnet, link), 0600);
    context.console.info("Entry: routing service using " + interface);
    entry.put("/etc/systemd/system/rer-azezodo-routing.timer", routing_timer(), 0644);
    entry.check("systemctl daemon-reload && systemctl enable --now rer-azezodo-routing.timer");
    configure_auto_update(context, entry);
}

// The state file decides when it exists. Without it the unit's text does: a unit that mentions
// tun31 means the SSH link, another one AWG. With neither file the caller's fallback is returned.
Link installed_link(Server& entry, Link fallback) {
    if (entry.exists(kStatePath)) return state_link(entry.read(kStatePath));
    if (entry.exists(kRoutingUnitPath)) {
        return entry.read(kRoutingUnitPath).find("tun31") != std::string::npos ? Link::ssh
                                                                               : Link::awg;
    }
    return fallback;
}

}  // namespace quolt::setup
