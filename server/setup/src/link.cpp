/*
 * Builds an SSH tunnel between two servers, with tun31 at both ends and the entry server dialling
 * the exit. Pure text functions in ssh_link produce or inspect the key lines, sshd settings and
 * systemd units; the helpers after them run commands and write files through Server.
 * install_ssh_link fixes the order: packages, conflict check, key and known host, the exit side,
 * then the entry's service, which can connect only once the exit accepts its key and permits
 * tunnels.
 */
#include "quolt/setup/link.hpp"

#include <array>
#include <chrono>

#include "quolt/ascii.hpp"
#include "quolt/errors.hpp"
#include "quolt/setup/host_key.hpp"
#include "quolt/setup/service.hpp"
#include "quolt/setup/text.hpp"

namespace quolt::setup {

namespace ssh_link {

namespace {

// First line of the drop-in and the proof of ownership: enable_sshd_tunnel overwrites an existing
// file only if it starts with this.
constexpr std::string_view kDropInMarkerLine = "# managed by rer-azezodo\n";

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone gives an empty view; without this return the npos position would make
    // substr throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Calls `each` with every line of `text` as sshd reads it: split at LF, the CRs before the LF
// dropped (all of them, so that a rewritten file reads back the same), nothing after a final LF.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a further LF, end is npos and substr takes the whole remainder, so an
        // unterminated last line is still delivered.
        std::string_view line = text.substr(0, end);
        while (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Accepts one ed25519 line and returns its type and base64 without the comment: "ssh-ed25519 AAAA
// root@a" gives "ssh-ed25519" and "AAAA". Leading options or another key type give no value. The
// base64 is checked by its characters, not decoded.
std::optional<PublicKey> read_public_key(std::string_view cat_output) {
    const std::string_view line = trim(cat_output);
    constexpr std::string_view type = "ssh-ed25519 ";
    if (!line.starts_with(type)) return std::nullopt;
    const std::string_view rest = line.substr(type.size());
    std::size_t key_end = 0;
    while (key_end < rest.size() && ascii::is_base64(rest[key_end])) ++key_end;
    if (key_end == 0) return std::nullopt;
    const std::string_view comment = rest.substr(key_end);
    // What follows the key must be nothing or a space and a comment on the same line. A line break
    // here would mean a second line, which must not slip into the key data.
    if (!comment.empty() &&
        (comment[0] != ' ' || comment.find_first_of("\r\n") != std::string_view::npos)) {
        return std::nullopt;
    }
    return PublicKey{"ssh-ed25519", std::string(rest.substr(0, key_end))};
}

// The options tie the key to the entry's address, to tun device 31 and to one forced command,
// which sshd runs in place of whatever the client requests. The marker stands last as the key's
// comment, because merge_authorized_keys recognises link lines by their ending.
std::string authorized_line(std::string_view entry_ip, const PublicKey& key) {
    return "from=\"" + std::string(entry_ip) +
           "\",restrict,tunnel=\"31\",command=\"/usr/local/sbin/rer-azezodo-ssh-remote\" " +
           key.type + " " + key.base64 + " " + std::string(kMarker);
}

// Copies all lines that do not end in the marker, then adds the new link line at the end. Running
// it again on its own result with the same link line yields the same text, which lets
// admit_link_key skip the write. Every kept line ends in a plain LF afterwards.
std::string merge_authorized_keys(std::string_view old_content, std::string_view link_line) {
    // The leading space makes the marker a whole trailing word, so a comment that merely ends with
    // the same letters is kept.
    const std::string marker = " " + std::string(kMarker);
    std::string merged;
    for_each_line(old_content, [&](std::string_view line) {
        if (line.ends_with(marker)) return;
        merged.append(line);
        merged += '\n';
    });
    merged.append(link_line);
    merged += '\n';
    return merged;
}

// Reads the effective settings printed by sshd -T, one lower-case "keyword value" per line, in any
// order. Both a tunnel line and a root login mode that admits keys must appear; "permitrootlogin
// no" leaves the result false. The tunnel value must be exactly the one from sshd_drop_in, so the
// check also shows that the drop-in took effect.
bool sshd_permits_root_tunnel(std::string_view sshd_t_output) {
    constexpr std::array<std::string_view, 4> key_logins = {
        "permitrootlogin yes", "permitrootlogin prohibit-password",
        "permitrootlogin without-password", "permitrootlogin forced-commands-only"};
    bool tunnel = false;
    bool root = false;
    for_each_line(sshd_t_output, [&](std::string_view line) {
        if (line == "permittunnel point-to-point") tunnel = true;
        for (const auto login : key_logins) root = root || line == login;
    });
    return tunnel && root;
}

std::string sshd_drop_in() {
    return std::string(kDropInMarkerLine) + "PermitTunnel point-to-point\n";
}

// The script runs once and exits; RemainAfterExit keeps the unit counted as active afterwards.
std::string exit_nat_unit() {
    return "[Unit]\n"
           "Description=SSH cascade foreign server NAT\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "RemainAfterExit=yes\n"
           "ExecStart=/usr/local/sbin/rer-azezodo-ssh-exit-nat\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// No terminal is attached, so BatchMode forbids questions and strict host checking relies on the
// known_hosts file written beforehand. ExitOnForwardFailure ends ssh when the tunnel cannot be
// opened, and three unanswered probes 20 seconds apart end it after about a minute of silence;
// Restart then dials again. The 31:31 pair must match the tunnel number in authorized_line, whose
// forced command runs instead of /usr/bin/true.
std::string link_unit(std::string_view exit_ip, int exit_port) {
    return "[Unit]\n"
           "Description=SSH TUN31 cascade to foreign VPS\n"
           "Wants=network-online.target\n"
           "After=network-online.target awg-quick@awg0.service\n"
           "Requires=awg-quick@awg0.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=/usr/bin/ssh -T -o BatchMode=yes -o StrictHostKeyChecking=yes "
           "-o IdentitiesOnly=yes -o ExitOnForwardFailure=yes -o ConnectTimeout=15 "
           "-o ServerAliveInterval=20 -o ServerAliveCountMax=3 -o Tunnel=point-to-point "
           "-o UserKnownHostsFile=/etc/rer-azezodo/ssh/known_hosts "
           "-i /etc/rer-azezodo/ssh/id_ed25519 -p " +
           std::to_string(exit_port) + " -w 31:31 root@" + std::string(exit_ip) +
           " /usr/bin/true\n"
           "ExecStartPost=/usr/local/sbin/rer-azezodo-ssh-local\n"
           "Restart=always\n"
           "RestartSec=5\n"
           "TimeoutStartSec=55\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace ssh_link

namespace {

using namespace ssh_link;

constexpr std::string_view kAuthorizedKeys = "/root/.ssh/authorized_keys";

// Packages and the TUN device, on one server.
void prepare_packages(Server& server) {
    server.check(
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y openssh-client "
        "openssh-server iproute2 iptables");
    // A failing modprobe is ignored because tun may be built into the kernel; the presence of the
    // character device decides.
    server.check("modprobe tun 2>/dev/null || true; test -c /dev/net/tun");
}

// The dedicated key of the entry server, made once and reused.
PublicKey entry_link_key(Server& entry) {
    entry.check("install -d -m 0700 /etc/rer-azezodo/ssh");
    // An existing non-empty key is kept, so a repeated run produces the same login line for the
    // exit server.
    entry.check(
        "test -s /etc/rer-azezodo/ssh/id_ed25519 || ssh-keygen -q -t ed25519 -N '' -f "
        "/etc/rer-azezodo/ssh/id_ed25519");
    auto key = read_public_key(entry.check("cat /etc/rer-azezodo/ssh/id_ed25519.pub"));
    if (!key) throw Refusal("Invalid dedicated SSH public key generated on entry");
    return *key;
}

// The exit server's login lines: the administrator's own stay, earlier link lines go.
void admit_link_key(Server& foreign, std::string_view line) {
    const std::string path(kAuthorizedKeys);
    std::string old;
    // A missing file counts as empty content, and then no backup is made.
    if (foreign.run("test -f " + path).status == 0) old = foreign.read(path);
    const std::string merged = merge_authorized_keys(old, line);
    if (merged == old) return;
    if (!old.empty()) foreign.put(path + ".rer-azezodo-backup", old, 0600);
    // The new content is written beside the file and renamed over it, so a login in between never
    // reads half a file and an interrupted write leaves the administrator's keys in place.
    foreign.put(path + ".rer-azezodo-tmp", merged, 0600);
    foreign.check("mv -f " + path + ".rer-azezodo-tmp " + path + " && chmod 0600 " + path);
}

// The tunnel drop-in, validated before the daemon is reloaded; on refusal the daemon's
// configuration is as it was.
void enable_sshd_tunnel(Server& foreign) {
    const std::string path = shell_quote(kDropInPath);
    // No value means the file did not exist. That differs from an empty file, which lacks the
    // marker and is refused as someone else's.
    std::optional<std::string> old;
    if (foreign.run("test -e " + path).status == 0) old = foreign.read(kDropInPath);
    if (old && !old->starts_with(kDropInMarkerLine)) {
        throw Refusal("Exit: refusing to overwrite unrelated sshd config " +
                      std::string(kDropInPath));
    }
    // The file must be in place before the test, because sshd -t and -T read the configuration
    // from disk. The running daemon keeps its old settings until the reload at the end.
    foreign.put(kDropInPath, sshd_drop_in(), 0644);
    // The settings are read here, from one stream: the session reads standard output and error
    // apart, so a warning on standard error could land inside a line of the settings.
    const RunResult effective = foreign.run("sshd -t 2>&1 && sshd -T 2>/dev/null");
    if (effective.status != 0 || !sshd_permits_root_tunnel(effective.output)) {
        // Puts back the previous drop-in, or removes the new one if there was none, before the
        // refusal is thrown.
        if (old) {
            foreign.put(kDropInPath, *old, 0644);
        } else {
            foreign.check("rm -f " + path);
        }
        throw Refusal(
            "Exit: sshd does not permit root key+TUN, or sshd_config.d is not effective. No SSH "
            "daemon reload was performed. Inspect sshd -T and sshd_config.");
    }
    // The service is named ssh on some distributions and sshd on others; the second name is tried
    // when the first fails.
    foreign.check("systemctl reload ssh || systemctl reload sshd");
}

void start_link(Server& entry) {
    // Restart, unlike start, applies a rewritten unit to a link that already runs. The closing
    // is-active test fails the chain if the service is not up by then. The 110 seconds leave room
    // beyond the unit's own 55-second start limit.
    const RunResult started = entry.run(
        "systemctl daemon-reload && systemctl enable rer-azezodo-ssh.service && systemctl restart "
        "rer-azezodo-ssh.service && systemctl is-active -q rer-azezodo-ssh.service",
        RunOptions{.timeout = std::chrono::seconds(110)});
    if (started.status == 0) return;
    throw unit_failure(entry, "rer-azezodo-ssh.service", "SSH TUN not running.", started.output);
}

}  // namespace

void install_ssh_link(Context& context, Server& entry, Server& foreign, std::string_view exit_ip) {
    context.console.info("Configuring SSH TUN (TCP) between entry and foreign VPS");
    if (entry.port() == 0 || foreign.port() == 0) throw Refusal("SSH port cannot be zero");
    prepare_packages(entry);
    prepare_packages(foreign);
    // A tun31 is ours only while our link runs; any other one belongs to something else.
    if (entry.run("systemctl is-active -q rer-azezodo-ssh.service").status != 0) {
        // Tested before keys, scripts or units are written, so a conflict stops the run with only
        // packages and the tun module touched.
        entry.check("test ! -e /sys/class/net/tun31");
        foreign.check("test ! -e /sys/class/net/tun31");
    }
    const PublicKey key = entry_link_key(entry);

    const HostKey exit_host_key = foreign.host_key();
    // The unit uses this file with strict checking and no one to ask, so the name must carry the
    // same address and port that link_unit dials.
    entry.put("/etc/rer-azezodo/ssh/known_hosts",
              known_hosts_name(exit_ip, foreign.port()) + " " + exit_host_key.type + " " +
                  exit_host_key.base64 + "\n",
              0600);

    foreign.check("mkdir -p /usr/local/sbin; install -d -m 0700 /root/.ssh");
    // Installed before the key is admitted, since the authorized line names this script as its
    // forced command.
    foreign.put("/usr/local/sbin/rer-azezodo-ssh-remote",
                server_resource(context, "awg-ssh-remote.sh"), 0750);
    foreign.put("/usr/local/sbin/rer-azezodo-ssh-exit-nat",
                server_resource(context, "awg-ssh-exit-nat.sh"), 0750);
    admit_link_key(foreign, authorized_line(entry.host(), key));
    enable_sshd_tunnel(foreign);
    foreign.put("/etc/systemd/system/rer-azezodo-ssh-exit-nat.service", exit_nat_unit(), 0644);
    foreign.check(
        "systemctl daemon-reload && systemctl enable --now rer-azezodo-ssh-exit-nat.service");

    entry.put("/usr/local/sbin/rer-azezodo-ssh-local", server_resource(context, "awg-ssh-local.sh"),
              0750);
    entry.put("/etc/systemd/system/rer-azezodo-ssh.service", link_unit(exit_ip, foreign.port()),
              0644);
    // Comes last: it expects the key, known host, local script and unit on the entry, and the
    // admitted key and tunnel permission on the exit.
    start_link(entry);
    context.console.info("SSH TUN31 established: entry=10.253.31.1; exit=10.253.31.2");
}

}  // namespace quolt::setup
