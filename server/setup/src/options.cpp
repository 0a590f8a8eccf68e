/*
 * Turns the command line into checked options in two stages. parse_arguments handles syntax,
 * required values and fixed choices and throws UsageError; check_options then tests how the
 * options combine, resolves paths, reads the local files and picks the flow, and throws Refusal.
 * No call here goes to a server, so these mistakes surface before either machine is touched.
 */
#include "quolt/setup/options.hpp"

#include <boost/program_options.hpp>
#include <sstream>

#include "quolt/configuration.hpp"
#include "quolt/files.hpp"
#include "quolt/ip.hpp"
#include "quolt/setup/clients.hpp"
#include "quolt/setup/happ.hpp"
#include "quolt/setup/host_key.hpp"
#include "quolt/setup/ip_list.hpp"
#include "quolt/setup/panel.hpp"
#include "quolt/setup/socks.hpp"
#include "quolt/setup/wireguard.hpp"

namespace quolt::setup {

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDescription = "Automate two-VPS AmneziaWG cascade";

// Most options are bound to fields of o, so o must outlive the table. Their defaults are read from
// o as well: a fresh Options both supplies them and lets usage_text print them. Plain string
// options without a target stay in the variables map, from which parse_arguments fetches them by
// name.
po::options_description option_table(Options& o) {
    po::options_description table("options");
    auto add = table.add_options();
    add("help,h", po::bool_switch(&o.help), "show this help and exit");
    add("entry", po::value<std::string>(), "Public IPv4 of Russian/entry VPS");
    add("exit", po::value<std::string>(),
        "Public IPv4 of foreign/exit VPS (required for first install)");
    add("entry-ssh-port", po::value(&o.entry_ssh_port)->default_value(o.entry_ssh_port), "");
    add("exit-ssh-port", po::value(&o.exit_ssh_port)->default_value(o.exit_ssh_port), "");
    add("entry-udp-port", po::value(&o.entry_udp_port)->default_value(o.entry_udp_port), "");
    add("exit-udp-port", po::value(&o.exit_udp_port)->default_value(o.exit_udp_port), "");
    add("key", po::value<std::string>(), "Optional SSH private key usable on BOTH VPSes");
    add("protocol", po::value(&o.protocol)->default_value(o.protocol),
        "AWG generation for NEW servers; existing keys/settings are preserved");
    add("upgrade-services", po::bool_switch(&o.upgrade_services),
        "Upgrade guard/routing/updater on existing entry; requires --exit, no VPN reinstall");
    add("enable-happ", po::bool_switch(&o.enable_happ),
        "Install separate VLESS REALITY ingress for Happ");
    add("happ-port", po::value(&o.happ_port)->default_value(o.happ_port), "");
    add("happ-sni", po::value(&o.happ_sni)->default_value(o.happ_sni), "");
    add("enable-panel", po::bool_switch(&o.enable_panel), "Install private web device manager");
    add("panel-vpn-access", po::bool_switch(&o.panel_vpn_access),
        "Bind panel to AWG VPN address for mobile access (implies --enable-panel)");
    add("enable-wireguard", po::bool_switch(&o.enable_wireguard),
        "Add separate ordinary WireGuard client ingress wg0");
    add("wg-subnet", po::value(&o.wg_subnet)->default_value(o.wg_subnet), "");
    add("wg-port", po::value(&o.wg_port)->default_value(o.wg_port), "");
    // Has a default, so parse_arguments can read it without a presence test; switch-link has none,
    // because its absence means that no switch was asked for.
    add("link", po::value<std::string>()->default_value("awg"),
        "Foreign inter-VPS transport for new installation (default: awg)");
    add("switch-link", po::value<std::string>(),
        "Switch existing cascade transport (does not re-create client profiles)");
    add("socks-public-key", po::value<std::string>(),
        "Enable entry SSH SOCKS5 using this local public SSH key (.pub)");
    add("enable-ssh-socks", po::bool_switch(&o.enable_ssh_socks),
        "Enable SSH SOCKS5 on existing cascade; requires --socks-public-key");
    add("clients", po::value(&o.clients)->default_value(o.clients),
        "Comma-separated names; empty string to skip");
    add("update-list", po::bool_switch(&o.update_list),
        "Upload local JSON, refresh routing and install daily update timer on entry");
    add("enable-auto-update", po::bool_switch(&o.enable_auto_update),
        "Only install/upgrade daily GitHub updater on an already configured entry VPS");
    add("list", po::value<std::string>(),
        "Source JSON file (default: server/amnezia-ip.json in the resource folder)");
    return table;
}

// Keeps "not given" apart from "given as empty text". It suits only options declared as plain
// strings, since as() throws for another type.
std::optional<std::string> optional_value(const po::variables_map& values, const char* name) {
    if (!values.count(name)) return std::nullopt;
    return values[name].as<std::string>();
}

Link link_choice(const std::string& option, const std::string& value) {
    if (value == "awg") return Link::awg;
    if (value == "ssh") return Link::ssh;
    throw UsageError("argument --" + option + ": invalid choice: " + quoted_literal(value) +
                     " (choose from 'awg', 'ssh')");
}

// Returns the address formatted anew from its numeric value, so that equal addresses are equal as
// text; check_options compares entry and exit as strings and depends on this.
std::string public_ipv4(const std::string& option, const std::string& value) {
    std::uint32_t address = 0;
    try {
        address = ip::parse_ipv4(value);
    } catch (const ValidationError& failure) {
        throw UsageError("argument --" + option + ": " + failure.what());
    }
    if (!ip::is_public_ipv4(address)) {
        throw UsageError("argument --" + option + ": Need a publicly routable IPv4 address");
    }
    return ip::format_ipv4(address);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at commas and drops pieces that are empty after trimming: "a, b,," gives a and b, and an
// empty list gives no names. Repeated names are kept, in order.
std::vector<std::string> device_names(std::string_view list) {
    std::vector<std::string> names;
    while (true) {
        auto comma = list.find(',');
        // Without a further comma, substr takes the rest of the list, so the last name needs no
        // special case.
        auto piece = trimmed(list.substr(0, comma));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return names;
}

// Needed where the shell leaves the tilde alone, as in --key=~/id. Only the caller's own home is
// expanded; "~name" passes unchanged.
fs::path expand_home(const std::string& path) {
    if (path == "~") return home_folder();
    if (path.starts_with("~/")) return home_folder() / path.substr(2);
    return path;
}

// Absolute, with the links of its existing part resolved.
fs::path resolved(const std::string& path) {
    // The error-code overloads keep filesystem trouble from throwing here: the best path found so
    // far is returned, and the later read of the file reports the problem.
    std::error_code error;
    fs::path absolute = fs::absolute(expand_home(path), error);
    if (error) return expand_home(path);
    // The weak form accepts a path whose last parts do not exist, where plain canonical would
    // fail.
    fs::path real = fs::weakly_canonical(absolute, error);
    return error ? absolute : real;
}

// The order would matter only if several actions were set, which check_options rules out before
// calling this. With none set the run is an installation.
Flow flow_of(const Options& o) {
    if (o.enable_ssh_socks) return Flow::ssh_socks;
    if (o.enable_auto_update) return Flow::auto_update;
    if (o.update_list) return Flow::update_list;
    if (o.upgrade_services) return Flow::upgrade_services;
    if (o.switch_link) return Flow::switch_link;
    return Flow::install;
}

// What the optional stages can tell without a server: a run that would stop at one of them stops
// before an installation has changed anything on either server.
void check_optional_stages(const Options& o, const CheckedOptions& checked) {
    const bool runs_ingresses = checked.flow == Flow::install ||
                                checked.flow == Flow::switch_link ||
                                checked.flow == Flow::upgrade_services;
    // Called for the exception alone; the result is discarded. The host name check below works the
    // same way.
    if (runs_ingresses && o.enable_wireguard) wg_ingress::ingress_network(o.wg_subnet);
    if (runs_ingresses && o.enable_happ) happ::check_host_name(o.happ_sni);
    // The VPN access option implies the panel, so either of the two makes the port clash real.
    if (runs_ingresses && o.enable_happ && o.happ_port == panel::kPort &&
        (o.enable_panel || o.panel_vpn_access)) {
        throw Refusal("--happ-port " + std::to_string(o.happ_port) +
                      " is the device panel's port; choose another port for Happ");
    }
    // The upgrade flow counts among the ingress flows but is left out here, so the key file is
    // read for installing, switching the link and enabling SOCKS.
    if (checked.socks_key && checked.flow != Flow::upgrade_services &&
        (runs_ingresses || checked.flow == Flow::ssh_socks)) {
        // Builds the line and throws it away, so that an unreadable or unsuitable key file stops
        // the run now.
        socks::authorized_key_line(files::read(*checked.socks_key));
    }
}

}  // namespace

// Fills the bound fields through notify, then converts the remaining strings by hand. An option
// that was not given leaves its optional field empty.
Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    po::options_description table = option_table(options);
    po::variables_map values;
    try {
        // The Unix style also accepts unambiguous beginnings of long names, so adding an option
        // can make a shortened form that used to work ambiguous.
        po::store(po::command_line_parser(args)
                      .options(table)
                      .style(po::command_line_style::unix_style)
                      .run(),
                  values);
        // Bound fields receive their values only here; until this call the options still hold
        // their initial state.
        po::notify(values);
    } catch (const po::error& failure) {
        throw UsageError(failure.what());
    }
    // Returns before the required argument is tested, so --help works on its own. The other string
    // options are not filled in then.
    if (options.help) return options;
    if (!values.count("entry")) throw UsageError("the following arguments are required: --entry");
    options.entry = public_ipv4("entry", values["entry"].as<std::string>());
    if (auto exit = optional_value(values, "exit")) options.exit = public_ipv4("exit", *exit);
    if (options.protocol != "2.0" && options.protocol != "3.1") {
        throw UsageError("argument --protocol: invalid choice: " +
                         quoted_literal(options.protocol) + " (choose from '2.0', '3.1')");
    }
    options.link = link_choice("link", values["link"].as<std::string>());
    if (auto link = optional_value(values, "switch-link")) {
        options.switch_link = link_choice("switch-link", *link);
    }
    options.key = optional_value(values, "key");
    options.socks_public_key = optional_value(values, "socks-public-key");
    options.list = optional_value(values, "list");
    return options;
}

std::string usage_text() {
    Options defaults;
    std::ostringstream text;
    text << "usage: quoltvpn-setup --entry IPV4 [--exit IPV4] [options]\n\n"
         << kDescription << "\n\n"
         << option_table(defaults);
    return text.str();
}

// Goes from cheap to costly: option combinations, ports and names first, then the list and key
// files, and last the step that prepares a local folder. A refusal therefore comes before that
// folder is touched.
CheckedOptions check_options(const Options& o, const Context& context, const Installer& installer) {
    // Each selected action adds one: --update-list together with --switch-link gives 2 and is
    // refused, while 0 means a plain installation.
    const int actions = int(o.enable_ssh_socks) + int(o.enable_auto_update) + int(o.update_list) +
                        int(o.upgrade_services) + int(o.switch_link.has_value());
    if (actions > 1) throw Refusal("Choose one maintenance action per invocation");
    if (o.enable_ssh_socks && !o.socks_public_key) {
        throw Refusal("--enable-ssh-socks requires --socks-public-key path");
    }
    // Switching the link and upgrading services need the exit address too, although the message
    // speaks of installation only.
    if (!o.exit && !o.update_list && !o.enable_auto_update && !o.enable_ssh_socks) {
        throw Refusal("--exit is required for initial installation");
    }
    if (o.exit && *o.exit == o.entry) throw Refusal("Entry and exit VPS must be different hosts");
    // All six ports are tested, even those of stages that this run leaves off.
    for (long long port : {o.entry_ssh_port, o.exit_ssh_port, o.entry_udp_port, o.exit_udp_port,
                           o.wg_port, o.happ_port}) {
        if (port < 1 || port > 65535) throw Refusal("Ports must be in 1..65535");
    }
    CheckedOptions checked{
        .flow = flow_of(o), .clients = device_names(o.clients), .list = {}, .socks_key = {}};
    for (const auto& name : checked.clients) {
        if (!configuration::is_device_name(name))
            throw Refusal("Invalid client name: " + quoted_literal(name));
    }
    // A separate pass after the first, so a malformed name anywhere in the list is reported before
    // the reserved one.
    for (const auto& name : checked.clients) {
        if (name == "cascade_entry") throw Refusal("Reserved client name: cascade_entry");
    }
    if (o.socks_public_key) checked.socks_key = resolved(*o.socks_public_key);
    // Without --list the file shipped in the resource folder is used, resolved in the same way so
    // that messages show its real path.
    checked.list = o.list ? resolved(*o.list)
                          : resolved((context.resources / "server" / "amnezia-ip.json").string());
    // Only the automatic-update flow does without the local list; in every other flow, enabling
    // SOCKS included, a missing or invalid file ends the run here.
    if (checked.flow != Flow::auto_update) {
        std::size_t count = cidrs(checked.list);
        context.console.info("Validated " + std::to_string(count) + " IPv4 networks from " +
                             checked.list.string());
    }
    check_optional_stages(o, checked);
    if (checked.flow == Flow::install) {
        // Tested before the clients folder is prepared, so an incomplete installer leaves no trace
        // on the local disk.
        require_complete(installer);
        if (!checked.clients.empty()) prepare_clients_folder(context);
    }
    return checked;
}

}  // namespace quolt::setup
