#include "quolt/setup/panel.hpp"

#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/awg_conf.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/service.hpp"
#include "quolt/setup/text.hpp"

namespace quolt::setup {

namespace panel {

std::string settings_json(std::string_view endpoint, std::string_view bind) {
    json::Json settings = json::Json::object();
    settings["endpoint"] = std::string(endpoint);
    settings["bind"] = std::string(bind);
    return json::compact(settings);
}

// Home folders stay hidden from the panel but for the client manager's folder, where the AmneziaWG
// devices' profiles and keys live and which the panel must read and change: /root itself would
// otherwise be invisible to it, and no AmneziaWG device could be listed or made.
std::string unit(std::string_view bind, bool vpn_access) {
    return "[Unit]\n"
           "Description=QuoltVPN private device management\n"
           "After=network-online.target awg-quick@awg0.service\n"
           "Wants=network-online.target\n"
           "[Service]\n" +
           std::string(vpn_access ? "ExecStartPre=/usr/local/sbin/rer-azezodo-panel-firewall"
                                  : "") +
           "\n"
           "ExecStart=/usr/bin/python3 /opt/rer-azezodo/panel.py --bind " +
           std::string(bind) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "UMask=0077\n"
           "NoNewPrivileges=true\n"
           "ProtectHome=tmpfs\n"
           "BindPaths=-/root/awg\n"
           "PrivateTmp=true\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace panel

void configure_panel(Context& context, Server& entry, bool vpn_access) {
    if (!entry.exists(routing::kStatePath)) {
        throw Refusal("Upgrade cascade routing before installing the panel");
    }
    entry.check(
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y python3-qrcode "
        "python3-pil");
    entry.check("install -d -m 0700 /opt/rer-azezodo /opt/rer-azezodo/web");
    entry.put("/opt/rer-azezodo/panel.py", agent_resource(context, "panel.py"), 0700);
    entry.put("/opt/rer-azezodo/happ.py", agent_resource(context, "happ.py"), 0600);
    for (const char* name : {"index.html", "app.js", "app.css"}) {
        entry.put(std::string("/opt/rer-azezodo/web/") + name,
                  agent_resource(context, std::string("web/") + name), 0600);
    }
    // The token outlives every reinstallation: devices and the control service hold it.
    if (!entry.exists(panel::kTokenPath)) {
        entry.put(panel::kTokenPath, crypto::random_token(36) + "\n", 0600);
    }
    std::string bind = "127.0.0.1";
    if (vpn_access) {
        bind = awg_address(entry);
        entry.put("/usr/local/sbin/rer-azezodo-panel-firewall",
                  server_resource(context, "panel-firewall.sh"), 0750);
    }
    entry.put(panel::kSettingsPath, panel::settings_json(entry.host(), bind), 0600);
    entry.put(panel::kUnitPath, panel::unit(bind, vpn_access), 0644);
    entry.check(
        "systemctl daemon-reload && systemctl enable rer-azezodo-panel && systemctl restart "
        "rer-azezodo-panel");
    // The restart returns as soon as Python runs; an agent that then cannot listen (its port
    // taken, its token unreadable) would otherwise be reported as installed.
    wait_until_serving(entry, "rer-azezodo-panel", panel::kPort);
    context.console.info("Panel installed at http://" + bind + ":" + std::to_string(panel::kPort) +
                         "; retrieve token: ssh " + ssh_destination(entry, "root") + " cat " +
                         std::string(panel::kTokenPath));
}

}  // namespace quolt::setup
