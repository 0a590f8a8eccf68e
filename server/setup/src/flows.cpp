/*
 * Carries out the checked flow on the entry server and, for an installation or a link switch, on
 * the exit server too. run_flow runs the preflight and picks the flow. The flows that touch the
 * link put it in place first, then routing, then the optional stages, since each step builds on
 * the one before. Subnets and generations are read from the servers themselves, so routing follows
 * what is installed there and not what was asked for.
 */
#include "flows.hpp"

#include <optional>
#include <string>

#include "quolt/errors.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/checks.hpp"
#include "quolt/setup/clients.hpp"
#include "quolt/setup/happ.hpp"
#include "quolt/setup/link.hpp"
#include "quolt/setup/link_config.hpp"
#include "quolt/setup/panel.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/socks.hpp"
#include "quolt/setup/wireguard.hpp"

namespace quolt::setup {

namespace {

constexpr const char* kEntrySubnet = "172.16.17.1/24";
constexpr const char* kExitSubnet = "172.16.61.1/24";
constexpr const char* kPeerName = "cascade_entry";
constexpr const char* kLinkBlock = "10.253.31.0/30";
// Written by install for an AWG link; switch_link takes its presence as the sign that the entry
// side of that link exists.
constexpr const char* kLinkProfile = "/etc/amnezia/amneziawg/awg1.conf";

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Needed only for an AWG link, where the entry server becomes a peer of the exit server: both must
// have the same generation and disjoint subnets.
void refuse_clash(const AwgState& entry, const AwgState& exit) {
    if (entry.generation != exit.generation) {
        throw Refusal("Incompatible AWG generations: entry=" + entry.generation +
                      "; exit=" + exit.generation);
    }
    if (subnets_overlap(entry.subnet, exit.subnet)) {
        throw Refusal("AWG subnets overlap: entry=" + entry.subnet + "; exit=" + exit.subnet);
    }
}

void refuse_link_block_overlap(const AwgState& entry) {
    if (subnets_overlap(entry.subnet, kLinkBlock)) {
        throw Refusal("Entry AWG client subnet overlaps dedicated SSH point-to-point addresses");
    }
}

// What a server will run after install_awg: what it runs now when it is ready, else what the
// installer is asked for.
AwgState expected_state(Server& server, std::string_view subnet, const std::string& protocol) {
    // A ready server is not reinstalled, so its own subnet and generation count, even where they
    // differ from the options.
    if (ready(server)) return awg_subnet_and_generation(server);
    return {network_of(subnet), protocol};
}

// The stages that add ingresses and access to an entry server whose routing is in place, in their
// fixed order. An upgrade leaves SOCKS access as it is.
void optional_stages(Context& context, const Options& o, const CheckedOptions& checked,
                     Server& entry) {
    if (o.enable_wireguard) configure_wireguard(context, entry, o.wg_subnet, int(o.wg_port));
    if (o.enable_happ) configure_happ(context, entry, int(o.happ_port), o.happ_sni);
    // Asking for access to the panel over the VPN is enough to configure the panel, even without
    // the option that enables it.
    if (o.enable_panel || o.panel_vpn_access) configure_panel(context, entry, o.panel_vpn_access);
    if (checked.socks_key && checked.flow != Flow::upgrade_services) {
        configure_ssh_socks(context, entry, *checked.socks_key);
    }
}

void upgrade_services(Context& context, const Options& o, const CheckedOptions& checked,
                      Server& entry) {
    // The client subnet comes from the running server, which may have been installed with another
    // one than kEntrySubnet.
    const std::string subnet = awg_subnet_and_generation(entry).subnet;
    const Link link = installed_link(entry, o.link);
    // No list is handed over here or in switch_link; install passes checked.list in this place.
    configure_routing(context, entry, *o.exit, subnet, std::nullopt, link);
    optional_stages(context, o, checked, entry);
}

void switch_link(Context& context, const Options& o, const CheckedOptions& checked, Server& entry,
                 Server& exit) {
    // This flow changes the transport of an existing cascade and cannot build one, so the routing
    // unit must already be there.
    if (!entry.exists(routing::kRoutingUnitPath)) {
        throw Refusal("Entry: cascade not installed; use a full installation first");
    }
    const std::string subnet = awg_subnet_and_generation(entry).subnet;
    const Link link = *o.switch_link;
    if (link == Link::ssh) {
        // The SSH link can be set up on the spot, so it is installed before routing is pointed at
        // it.
        install_ssh_link(context, entry, exit, *o.exit);
    } else if (!ready(exit) || !entry.exists(kLinkProfile)) {
        throw Refusal("Cannot switch to AWG: foreign awg0 or entry awg1 is missing");
    }
    configure_routing(context, entry, *o.exit, subnet, std::nullopt, link);
    optional_stages(context, o, checked, entry);
    context.console.info("Switched foreign transport to " +
                         std::string(routing::transport_word(link)));
}

void install(Context& context, const Options& o, const CheckedOptions& checked, Server& entry,
             Server& exit, Pacer& pacer, const Environment& environment) {
    SetupConsole& console = context.console;
    console.info("This modifies BOTH VPSes and the upstream installer may reboot them.");
    // Blanks around the answer are dropped but the case counts: " INSTALL " proceeds and "install"
    // is refused. The view points into the prompt's temporary string, which lives until the whole
    // condition is evaluated.
    if (trimmed(console.prompt("Type INSTALL to proceed: ")) != "INSTALL") {
        throw Refusal("User cancelled installation");
    }
    // A server that runs AmneziaWG already keeps its generation and subnet: a clash with the
    // other server is refused before anything is installed on either.
    const AwgState entry_plan = expected_state(entry, kEntrySubnet, o.protocol);
    // With an SSH link the exit server gets no AmneziaWG from this flow, so only the entry subnet
    // and the link block can collide.
    if (o.link == Link::awg) {
        refuse_clash(entry_plan, expected_state(exit, kExitSubnet, o.protocol));
    } else {
        refuse_link_block_overlap(entry_plan);
    }

    // Both servers get the same protocol and installer; only the subnet and the UDP port differ.
    auto install_on = [&](Server& server, const char* subnet, long long udp_port) {
        install_awg(context, server,
                    {.subnet = subnet, .udp_port = int(udp_port), .protocol = o.protocol},
                    environment.installer, pacer, environment.timings);
    };
    if (o.link == Link::awg) install_on(exit, kExitSubnet, o.exit_udp_port);
    install_on(entry, kEntrySubnet, o.entry_udp_port);
    // The plan was a forecast. The state is read again after installation, and the steps below
    // work with what the server reports.
    const AwgState entry_state = awg_subnet_and_generation(entry);

    if (o.link == Link::awg) {
        const AwgState exit_state = awg_subnet_and_generation(exit);
        // Repeats the check on the real states, before the link profile is written or routing is
        // changed.
        refuse_clash(entry_state, exit_state);
        console.info("Subnets OK: entry=" + entry_state.subnet + "; exit=" + exit_state.subnet +
                     "; protocol=" + entry_state.generation);
        // The entry server joins the exit server's AWG as its client named cascade_entry: that
        // client's profile, fetched from the exit server, is turned into the entry's awg1
        // configuration.
        const std::string link_profile = make_link_config(client_profile(exit, kPeerName), *o.exit);
        entry.check("mkdir -p /etc/amnezia/amneziawg");
        // Mode 0600 lets only the file's owner read the profile.
        entry.put(kLinkProfile, link_profile, 0600);
    } else {
        refuse_link_block_overlap(entry_state);
        install_ssh_link(context, entry, exit, *o.exit);
    }
    configure_routing(context, entry, *o.exit, entry_state.subnet, checked.list, o.link);
    optional_stages(context, o, checked, entry);
    // Clients come last, so a profile is downloaded only once routing and the chosen ingresses are
    // configured.
    for (const auto& name : checked.clients) add_client_and_download(context, entry, name);
    console.info("DONE: both servers configured. Check transport service and client public IPs.");
}

}  // namespace

void run_flow(Context& context, const Options& o, const CheckedOptions& checked, Sessions& sessions,
              Pacer& pacer, const Environment& environment) {
    // sessions.entry must be set, as each flow needs it; sessions.exit is null without --exit and
    // is touched only after the switch.
    Server& entry = *sessions.entry;
    preflight(context, entry);
    const bool runs_optional_stages = checked.flow == Flow::install ||
                                      checked.flow == Flow::switch_link ||
                                      checked.flow == Flow::upgrade_services;
    // Asked before the flow starts. Otherwise the clash with the panel would show up only in the
    // optional stages, after link and routing had been changed.
    if (runs_optional_stages && o.enable_happ) refuse_panel_port(entry, int(o.happ_port));
    switch (checked.flow) {
        case Flow::auto_update:
            if (!entry.exists(routing::kRoutingUnitPath)) {
                throw Refusal("Cascade routing not installed on entry VPS; install it first");
            }
            configure_auto_update(context, entry);
            return;
        case Flow::update_list:
            update_list(context, entry, checked.list);
            return;
        case Flow::upgrade_services:
            upgrade_services(context, o, checked, entry);
            return;
        case Flow::ssh_socks:
            // This flow relies on socks_key holding a value; unlike optional_stages, it does not
            // test for one.
            configure_ssh_socks(context, entry, *checked.socks_key);
            return;
        case Flow::switch_link:
        case Flow::install:
            // Only these two flows leave the switch and go on to the exit server; the others have
            // returned.
            break;
    }
    Server& exit = *sessions.exit;
    preflight(context, exit);
    if (checked.flow == Flow::switch_link) {
        switch_link(context, o, checked, entry, exit);
    } else {
        install(context, o, checked, entry, exit, pacer, environment);
    }
}

}  // namespace quolt::setup
