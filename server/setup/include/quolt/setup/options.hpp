#pragma once
// The setup engine's command line: the option table, and the checks that run on it before any
// server is contacted.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/setup/console.hpp"
#include "quolt/setup/context.hpp"
#include "quolt/setup/install_awg.hpp"

namespace quolt::setup {

// A command line that the option parser refuses; what() names the option. The standalone program
// prints the usage with it and exits with status 2.
class UsageError : public ValidationError {
  public:
    using ValidationError::ValidationError;
    const char* kind() const noexcept override { return "UsageError"; }
};

struct Options {
    bool help = false;
    std::string entry;
    std::optional<std::string> exit;
    long long entry_ssh_port = 22;
    long long exit_ssh_port = 22;
    long long entry_udp_port = 51820;
    long long exit_udp_port = 51821;
    std::optional<std::string> key;
    std::string protocol = "2.0";
    bool upgrade_services = false;
    bool enable_happ = false;
    long long happ_port = 2443;
    std::string happ_sni = "www.microsoft.com";
    bool enable_panel = false;
    bool panel_vpn_access = false;
    bool enable_wireguard = false;
    std::string wg_subnet = "10.77.0.0/24";
    long long wg_port = 51822;
    Link link = Link::awg;
    std::optional<Link> switch_link;
    std::optional<std::string> socks_public_key;
    bool enable_ssh_socks = false;
    std::string clients = "pc,phone";
    bool update_list = false;
    bool enable_auto_update = false;
    std::optional<std::string> list;
};

// Parses the argument list (without the program name). Throws UsageError for an unknown or
// ambiguous option, a missing value or `--entry`, an integer that does not parse, a value outside
// its choices, and an `--entry`/`--exit` that is not a public IPv4 address.
Options parse_arguments(const std::vector<std::string>& args);

// The usage line, the description and every option with its help text.
std::string usage_text();

// What a run does: one maintenance action, or the full installation.
enum class Flow { ssh_socks, auto_update, update_list, upgrade_services, switch_link, install };

struct CheckedOptions {
    Flow flow;
    std::vector<std::string> clients;                // device names, in the order given
    std::filesystem::path list;                      // absolute, links resolved
    std::optional<std::filesystem::path> socks_key;  // --socks-public-key, absolute
};

// The checks that need no server, in their fixed order; each failure is a Refusal. Reports the
// validated list through the console. `installer` must be complete for a full installation.
CheckedOptions check_options(const Options& options, const Context& context,
                             const Installer& installer);

}  // namespace quolt::setup
