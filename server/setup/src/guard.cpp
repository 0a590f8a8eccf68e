#include "quolt/setup/routing.hpp"
#include "quolt/setup/wireguard.hpp"

namespace quolt::setup {

namespace {

// wg0 is ours to guard unless an administrator's own wg0.conf is there: our WireGuard ingress
// leaves its record, and a server without wg0.conf has no other owner for the name yet.
bool wg0_is_ours(Server& entry) {
    return !entry.exists(wg_ingress::kInterfacePath) || entry.exists(wg_ingress::kRecordPath);
}

void guard_interface(Server& entry, std::string_view unit) {
    const std::string folder = "/etc/systemd/system/" + std::string(unit) + ".service.d";
    entry.check("mkdir -p " + folder);
    entry.put(folder + "/cascade-guard.conf", routing::guard_drop_in(), 0644);
}

}  // namespace

void configure_guard(Context& context, Server& entry) {
    entry.put("/usr/local/sbin/rer-azezodo-guard", server_resource(context, "awg-guard.sh"), 0750);
    entry.put("/etc/systemd/system/rer-azezodo-guard.service", routing::guard_unit(), 0644);
    guard_interface(entry, "awg-quick@awg0");
    if (wg0_is_ours(entry)) guard_interface(entry, "wg-quick@wg0");
    entry.check(
        "systemctl daemon-reload && systemctl enable rer-azezodo-guard && systemctl restart "
        "rer-azezodo-guard");
    entry.put("/etc/sysctl.d/90-rer-azezodo.conf", routing::kernel_settings(), 0644);
}

}  // namespace quolt::setup
