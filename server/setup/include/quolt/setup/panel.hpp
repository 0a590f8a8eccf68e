#pragma once
// The device panel on the entry server: its agent, token, settings and service.
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Installs or refreshes the panel. It listens on 127.0.0.1 (reached through SSH), or with
// `vpn_access` on the entry server's AmneziaWG address behind its firewall script. Returns once
// the restarted agent serves its port; one that dies or never listens is refused with its journal.
void configure_panel(Context& context, Server& entry, bool vpn_access);

namespace panel {

// The TCP port the panel agent listens on, on its bind address.
inline constexpr int kPort = 8787;
inline constexpr std::string_view kTokenPath = "/etc/rer-azezodo/panel.token";
inline constexpr std::string_view kSettingsPath = "/etc/rer-azezodo/panel.json";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/rer-azezodo-panel.service";

// {"endpoint": ..., "bind": ...} on one line, no final LF.
std::string settings_json(std::string_view endpoint, std::string_view bind);
std::string unit(std::string_view bind, bool vpn_access);

}  // namespace panel
}  // namespace quolt::setup
