#include "quolt/setup/socks.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "quolt/ascii.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"
#include "quolt/setup/routing.hpp"
#include "quolt/setup/text.hpp"
#include "quolt/unicode.hpp"
#include "quolt/utf8.hpp"

namespace quolt::setup {

namespace socks {

namespace {

constexpr std::array<std::string_view, 3> kKeyTypes = {"ssh-ed25519", "ssh-rsa",
                                                       "ecdsa-sha2-nistp256"};

// The parts of a well-formed UTF-8 text between runs of white space.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!unicode::is_space(utf8::next(text, pos))) {
            if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
            found.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) found.push_back(text.substr(start));
    return found;
}

struct Marker {
    std::size_t at;
    std::size_t size;  // with its LF, when it has one
};

// The first marker at or after `from`: its text followed by a LF, or by the end of the
// configuration, where a hand edit may have dropped the last LF.
std::optional<Marker> find_marker(std::string_view config, std::string_view marker,
                                  std::size_t from) {
    const std::string_view text = marker.substr(0, marker.size() - 1);
    for (auto at = config.find(text, from); at != std::string_view::npos;
         at = config.find(text, at + 1)) {
        const std::size_t after = at + text.size();
        if (after == config.size()) return Marker{at, text.size()};
        if (config[after] == '\n') return Marker{at, text.size() + 1};
    }
    return std::nullopt;
}

}  // namespace

std::string authorized_key_line(std::string_view key_file) {
    utf8::check(key_file);
    const std::string_view text = unicode::trim(key_file);
    const auto parts = fields(text);
    if (parts.size() < 2 ||
        std::find(kKeyTypes.begin(), kKeyTypes.end(), parts[0]) == kKeyTypes.end()) {
        throw Refusal("Expected one ssh-ed25519/ssh-rsa/ecdsa-sha2-nistp256 .pub key");
    }
    if (!std::all_of(parts[1].begin(), parts[1].end(), ascii::is_base64)) {
        throw Refusal("Invalid SSH public key encoding");
    }
    // A second key on a line of its own would otherwise pass unseen.
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        throw Refusal("Public key must be a single line");
    }
    return "restrict,port-forwarding " + std::string(parts[0]) + " " + std::string(parts[1]) +
           " rer-azezodo-socks";
}

std::string managed_block() {
    return std::string(kBeginMarker) +
           "Match User awgsocks\n"
           "    AuthenticationMethods publickey\n"
           "    PubkeyAuthentication yes\n"
           "    PasswordAuthentication no\n"
           "    KbdInteractiveAuthentication no\n"
           "    AllowTcpForwarding local\n"
           "    PermitOpen any\n"
           "    PermitTTY no\n"
           "    PermitTunnel no\n"
           "    X11Forwarding no\n"
           "    AllowAgentForwarding no\n"
           "    ForceCommand /usr/sbin/nologin\n" +
           std::string(kEndMarker);
}

std::string with_managed_block(std::string_view sshd_config) {
    std::string kept(sshd_config);
    // Every earlier block goes, so that a file with several settles in one run. The search starts
    // over after each cut: a cut may join the text around it into a new marker.
    while (true) {
        const auto begin = find_marker(kept, kBeginMarker, 0);
        const auto end = find_marker(kept, kEndMarker, 0);
        if (!begin && !end) break;
        const auto next_begin =
            begin ? find_marker(kept, kBeginMarker, begin->at + begin->size) : std::nullopt;
        if (!begin || !end || end->at < begin->at || (next_begin && next_begin->at < end->at)) {
            throw Refusal("Entry: sshd_config has an incomplete previously managed SOCKS block");
        }
        kept.erase(begin->at, end->at + end->size - begin->at);
    }
    kept.erase(kept.find_last_not_of('\n') + 1);  // npos + 1 clears a text of LFs only
    return kept + "\n\n" + managed_block();
}

std::string validation_command(std::string_view config_path) {
    const std::string path(config_path);
    return "sshd -t -f " + path + " && { sshd -T -f " + path +
           " -C user=awgsocks,host=localhost,addr=127.0.0.1 | grep -qx \"allowtcpforwarding "
           "local\" || { echo \"sshd does not give awgsocks AllowTcpForwarding local\"; false; }; "
           "}";
}

std::string admission_command() {
    return validation_command(kStagedPath) + " && mv -f " + std::string(kStagedPath) + " " +
           std::string(kSshdConfigPath);
}

std::string routing_unit() {
    // The refusal comes first and is never taken back by the unit: it must stand at every boot and
    // also while the routing check below fails, since sshd lets the account in all the same.
    return "[Unit]\n"
           "Description=Split routing for SSH SOCKS5 users\n"
           "Requires=rer-azezodo-routing.service\n"
           "After=rer-azezodo-routing.service\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "RemainAfterExit=yes\n" +
           routing::local_refusal_unit_lines(kAccount) +
           "ExecStart=/usr/local/sbin/rer-azezodo-ssh-socks-routing\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace socks

namespace {

using namespace socks;

constexpr std::string_view kAuthorizedKeysPath = "/home/awgsocks/.ssh/authorized_keys";
// How much of the validation's output a refusal quotes.
constexpr std::size_t kValidationTail = 700;

void open_account(Server& entry) {
    entry.check("id -u awgsocks >/dev/null 2>&1 || useradd -m -U -s /usr/sbin/nologin awgsocks");
    entry.check(
        "passwd -l awgsocks >/dev/null 2>&1 || true; install -d -m 0700 -o awgsocks -g awgsocks "
        "/home/awgsocks/.ssh");
}

void start_socks_routing(Context& context, Server& entry) {
    put_socks_routing_script(context, entry);
    entry.put("/etc/systemd/system/rer-azezodo-ssh-socks-routing.service", routing_unit(), 0644);
    entry.check(
        "systemctl daemon-reload && systemctl enable rer-azezodo-ssh-socks-routing && systemctl "
        "restart rer-azezodo-ssh-socks-routing",
        true);
}

// The managed block goes in through a staged file that sshd has validated first, so the daemon's
// next start (a reboot, an upgrade) never meets a configuration it refuses, wherever a run stops.
// The daemon is reloaded only once the new file is in place. A file that holds the block already
// is validated as it stands, since a hand edit may have broken it after our run; only the owner
// can say what the rest of it should be, so it is reported, not repaired.
void admit_in_sshd(Server& entry) {
    const std::string old = entry.read(kSshdConfigPath);
    const std::string updated = with_managed_block(old);
    if (updated == old) {
        const RunResult live = entry.run(validation_command(kSshdConfigPath));
        if (live.status != 0) {
            throw Refusal("Entry: " + std::string(kSshdConfigPath) +
                          " holds the SOCKS block but fails validation; fix it by hand before "
                          "sshd restarts: " +
                          std::string(utf8::suffix(live.output, kValidationTail)));
        }
        return;
    }
    entry.put(kBackupPath, old, 0600);
    entry.put(kStagedPath, updated, 0644);
    const RunResult admission = entry.run(admission_command());
    if (admission.status != 0) {
        // The move comes last in the command: the live file is still the previous one.
        throw Refusal("SOCKS sshd Match rule failed validation; previous sshd_config restored: " +
                      std::string(utf8::suffix(admission.output, kValidationTail)));
    }
    entry.check("systemctl reload ssh || systemctl reload sshd");
}

}  // namespace

void configure_ssh_socks(Context& context, Server& entry,
                         const std::filesystem::path& public_key_path) {
    const std::string key_line = authorized_key_line(files::read(public_key_path));
    if (!entry.exists(routing::kRoutingUnitPath)) {
        throw Refusal("First configure the cascade routing service, then enable SSH SOCKS5");
    }
    entry.check("command -v ip6tables >/dev/null || test -z \"$(ip -6 route show default)\"");
    context.console.info("Entry: configuring restricted awgsocks SSH/SOCKS5 client access");
    open_account(entry);
    start_socks_routing(context, entry);
    admit_in_sshd(entry);
    entry.put(kAuthorizedKeysPath, key_line + "\n", 0600);
    entry.check("chown awgsocks:awgsocks " + std::string(kAuthorizedKeysPath));
    context.console.info("Entry SOCKS5 ready. Client: ssh -N -D 127.0.0.1:1080 " +
                         ssh_destination(entry, "awgsocks"));
}

}  // namespace quolt::setup
