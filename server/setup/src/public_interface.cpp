/*
 * Refuses a server whose requested address is not configured on one of its own interfaces, as
 * happens behind NAT. It lists the global IPv4 addresses on the server and looks for the host
 * among them.
 */
#include <algorithm>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/setup/checks.hpp"

namespace quolt::setup {

void verify_public_interface(Context& context, Server& server) {
    const std::string output = server.check("ip -o -4 addr show scope global | awk '{print $4}'");
    std::vector<std::string> addresses;
    std::string_view rest = output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        // The address comes with its prefix length: "a.b.c.d/24" is stored as "a.b.c.d".
        addresses.emplace_back(line.substr(0, line.find('/')));
    }
    // The comparison is of text, so a host name would not match even if it resolved to one of
    // these addresses.
    if (std::find(addresses.begin(), addresses.end(), server.host()) == addresses.end()) {
        std::string list = "[";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            list += (i ? ", '" : "'") + addresses[i] + "'";
        }
        throw Refusal(server.name() + ": requested public IP " + server.host() +
                      " is not assigned to any network interface. The article requires "
                      "non-CGNAT VPSes; interface addresses: " +
                      list + "]");
    }
    context.console.info(server.name() + ": public IPv4 present on interface");
}

}  // namespace quolt::setup
