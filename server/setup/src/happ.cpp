/*
 * Sets up the Happ VLESS REALITY ingress on the entry server and keeps its identity stable over
 * repeated runs. The first run creates keys and stores them with the port and host name; a later
 * run must ask for the same port and host name and then reuses the stored file. configure_happ
 * next prepares the service user, runs the installer script, writes the unit, opens the port and
 * restarts routing and ingress in that order. The functions in namespace happ build or check text
 * and values without touching a server.
 */
#include "quolt/setup/happ.hpp"

#include <algorithm>
#include <cstdint>

#include "quolt/ascii.hpp"
#include "quolt/base64.hpp"
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/json.hpp"
#include "quolt/setup/panel.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/service.hpp"

namespace quolt::setup {

namespace happ {

bool valid_host_name(std::string_view name) {
    const auto allowed = [](char c) { return ascii::is_alnum(c) || c == '.' || c == '-'; };
    // An empty name passes this test, as all_of holds for an empty range, and is refused below for
    // its missing dot.
    if (!std::all_of(name.begin(), name.end(), allowed)) return false;
    // The last label follows the last dot, since a dot is no letter; something must precede it.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view last = name.substr(dot + 1);
    return last.size() >= 2 && std::all_of(last.begin(), last.end(), ascii::is_letter);
}

void check_host_name(std::string_view name) {
    if (!valid_host_name(name)) throw ValidationError("Invalid Reality hostname");
}

// Each call draws a new key pair and a new short id, 8 random bytes written as 16 hex digits. It
// must therefore run only when no settings are stored, since new keys would not match profiles
// already handed out.
Settings new_settings(std::string_view endpoint, int port, std::string_view sni) {
    const crypto::X25519KeyPair keys = crypto::x25519_key_pair();
    return {std::string(endpoint),
            port,
            std::string(sni),
            base64::encode_url(keys.private_key),
            base64::encode_url(keys.public_key),
            crypto::hex(crypto::random_bytes(8))};
}

// The names "port" and "sni" must stay in step with read_stored, which looks them up on a later
// run.
std::string settings_json(const Settings& settings) {
    const json::Json object = {{"endpoint", settings.endpoint}, {"port", settings.port},
                               {"sni", settings.sni},           {"private", settings.private_key},
                               {"public", settings.public_key}, {"short_id", settings.short_id}};
    return json::compact(object, json::NonAscii::escape);
}

// A field that is missing, has the wrong type or is out of range keeps its default in the result.
// Text that parses to something other than an object yields a wholly default result.
StoredIngress read_stored(std::string_view settings) {
    const json::Json parsed = json::parse(settings);
    StoredIngress stored;
    if (!parsed.is_object()) return stored;
    // The reader keeps every integer from 0 up as unsigned; negative ones are no port anyway.
    if (const auto port = parsed.find("port"); port != parsed.end() && port->is_number_unsigned()) {
        // Taken at full width and range-checked before the cast: 70000 is left out here, while a
        // plain 16-bit conversion would turn it into 4464.
        const auto value = port->get<std::uint64_t>();
        if (value >= 1 && value <= 65535) stored.port = static_cast<int>(value);
    }
    if (const auto sni = parsed.find("sni"); sni != parsed.end() && sni->is_string()) {
        stored.sni = sni->get<std::string>();
    }
    return stored;
}

// Status 0 means that something listens on the port: ss prints one line for each listener and grep
// succeeds on the first character. -H drops the header, which would otherwise match on a free port
// as well.
std::string port_test_command(int port) {
    return "ss -H -ltn sport = :" + std::to_string(port) + " | grep -q .";
}

// After and Requires tie the ingress to the routing service: it starts once routing is up, and
// systemd stops it when routing is stopped.
std::string ingress_unit() {
    return "[Unit]\n"
           "Description=QuoltVPN Happ VLESS REALITY ingress\n"
           "After=network-online.target rer-azezodo-routing.service\n"
           "Requires=rer-azezodo-routing.service\n"
           "[Service]\n"
           "User=quoltpxy\n"
           "Group=quoltpxy\n" +
           // Xray connects as quoltpxy wherever a Happ client asks, the server itself included.
           routing::local_refusal_unit_lines("quoltpxy") +
           "ExecStart=/usr/local/libexec/quolt-xray/xray run -config "
           "/etc/rer-azezodo/happ/config.json\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "NoNewPrivileges=true\n"
           "ProtectHome=true\n"
           "ProtectSystem=strict\n"
           "PrivateTmp=true\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace happ

namespace {

constexpr std::string_view kInstallerPath = "/usr/local/sbin/quolt-install-happ";

// Whether the stored settings are for this port and host name: a repeat keeps them.
void require_same_ingress(Server& entry, int port, std::string_view sni) {
    const happ::StoredIngress stored = happ::read_stored(entry.read(happ::kSettingsPath));
    if (stored.port != port || stored.sni != sni) {
        throw Refusal(
            "Happ already exists with different settings; profiles must be migrated explicitly");
    }
}

void create_settings(Server& entry, int port, std::string_view sni) {
    // Tested only when the settings are first created. On a repeat the running ingress itself
    // would hold the port.
    if (entry.run(happ::port_test_command(port)).status == 0) {
        throw Refusal("Selected Happ TCP port is occupied");
    }
    const happ::Settings settings = happ::new_settings(entry.host(), port, sni);
    // The folder must exist before the settings are put there; the file holds the private key,
    // hence its mode 0600.
    entry.check("install -d -m 0755 /etc/rer-azezodo; install -d -m 0750 /etc/rer-azezodo/happ");
    entry.put(happ::kSettingsPath, happ::settings_json(settings), 0600);
}

}  // namespace

// Any port but the panel's returns without asking the server. For the panel's port either its unit
// or its settings file is enough to refuse.
void refuse_panel_port(Server& entry, int port) {
    if (port != panel::kPort) return;
    if (entry.exists(panel::kUnitPath) || entry.exists(panel::kSettingsPath)) {
        throw Refusal("Entry: the device panel is installed and listens on port " +
                      std::to_string(port) + "; choose another --happ-port");
    }
}

void configure_happ(Context& context, Server& entry, int port, std::string_view sni) {
    // The name is checked before the first command is sent, so a bad one leaves the server as it
    // was.
    happ::check_host_name(sni);
    if (entry.exists(happ::kSettingsPath)) {
        require_same_ingress(entry, port, sni);
    } else {
        create_settings(entry, port, sni);
    }
    // The id test lets a repeated run skip useradd, which fails for an existing user. The user
    // must exist before the chown below and before the unit starts.
    entry.check(
        "id -u quoltpxy >/dev/null 2>&1 || useradd --system --no-create-home --shell "
        "/usr/sbin/nologin quoltpxy");
    // The service reaches its folder through the group. 0711 on the parent lets it pass through to
    // that folder without being able to list what else is there.
    entry.check("chown root:quoltpxy /etc/rer-azezodo/happ; chmod 0711 /etc/rer-azezodo");
    entry.put(kInstallerPath, server_resource(context, "install-happ.py"), 0700);
    // The installer may download Xray: its progress is worth seeing as it comes.
    entry.check("python3 " + std::string(kInstallerPath), true);
    put_socks_routing_script(context, entry);
    entry.put(happ::kUnitPath, happ::ingress_unit(), 0644);
    entry.check(routing::ufw_allow(port, "tcp"));
    // A restart, not enable --now: the installer has rewritten Xray's configuration, which a
    // running Xray of an earlier run would not read again.
    entry.check(
        "systemctl daemon-reload && systemctl restart rer-azezodo-routing && systemctl enable "
        "quolt-happ && systemctl restart quolt-happ");
    // The success message is printed only after this wait has returned.
    wait_until_serving(entry, "quolt-happ", port);
    context.console.info(
        "Happ ingress configured; create individual VLESS profiles in the application");
}

}  // namespace quolt::setup
