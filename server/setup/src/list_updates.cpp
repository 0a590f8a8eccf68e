/*
 * Installs the routing-list updater on the entry server, or replaces the list there and then
 * installs the updater too. A replacement is uploaded under a temporary name and put in place by a
 * script run under a lock. Both paths can be repeated, since files are overwritten and the timer
 * is enabled again.
 */
#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/text.hpp"

namespace quolt::setup {

void configure_auto_update(Context& context, Server& entry) {
    context.console.info("Entry: enabling automatic ranvo IP-list updates");
    entry.check("mkdir -p /etc/rer-azezodo /usr/local/sbin /usr/local/libexec");
    entry.put("/usr/local/libexec/awg-json-to-ipset.py",
              server_resource(context, "json_to_ipset.py"), 0755);
    entry.put("/usr/local/sbin/rer-azezodo-update",
              server_resource(context, "rer-azezodo-update.py"), 0750);
    entry.put("/etc/systemd/system/rer-azezodo-update.service", routing::updater_unit(), 0644);
    entry.put("/etc/systemd/system/rer-azezodo-update.timer", routing::updater_timer(), 0644);
    // Runs after the scripts and both units are written; systemd must reload before it can see new
    // unit files.
    entry.check("systemctl daemon-reload && systemctl enable --now rer-azezodo-update.timer");
    context.console.info("Entry: daily update timer enabled (03:00 UTC + up to 30 min jitter)");
}

void update_list(Context& context, Server& entry, const std::filesystem::path& list_path) {
    // The routing unit's file serves as the sign that the cascade has been installed.
    if (!entry.exists(routing::kRoutingUnitPath)) {
        throw Refusal("Cascade service not installed; run full installation first");
    }
    context.console.info("Updating only the JSON routing list on entry VPS");
    const std::string list = files::read(list_path);
    // Eight random bytes give 16 hex digits, so two uploads do not collide on one name.
    const std::string staged =
        "/etc/rer-azezodo/amnezia-ip.json.new-" + crypto::hex(crypto::random_bytes(8));
    entry.put(staged, list, 0600);
    // The daily updater takes the same lock, so the two never replace the list at once.
    entry.check("flock -w 720 /run/rer-azezodo-update.lock bash -c " +
                    shell_quote(routing::list_update_script(staged)),
                true);
    context.console.info("JSON list updated atomically");
    configure_auto_update(context, entry);
}

}  // namespace quolt::setup
