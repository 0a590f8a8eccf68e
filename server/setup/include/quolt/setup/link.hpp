#pragma once
// The SSH TUN link between the entry server and the exit server: a point-to-point tunnel on tun31
// at both ends, carried by one OpenSSH connection that the entry server keeps open to the exit
// server with a dedicated key.
#include <optional>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Installs both ends of the link; on return the link service is active on the entry server.
void install_ssh_link(Context& context, Server& entry, Server& foreign, std::string_view exit_ip);

// The pieces that install_ssh_link writes and reads, each testable by itself.
namespace ssh_link {

inline constexpr std::string_view kMarker = "rer-azezodo-ssh-link";
inline constexpr std::string_view kDropInPath = "/etc/ssh/sshd_config.d/05-rer-azezodo-tunnel.conf";

// The key type and Base64 key of the entry's dedicated public key file, read from `cat` output;
// nothing when the text is not one ed25519 public key line.
struct PublicKey {
    std::string type;
    std::string base64;
};
std::optional<PublicKey> read_public_key(std::string_view cat_output);

// The exit server's line in authorized_keys: admitted from the entry address alone, for tunnel 31
// alone, with the exit end as forced command.
std::string authorized_line(std::string_view entry_ip, const PublicKey& key);

// authorized_keys as sshd reads it (lines split at LF, a trailing CR dropped) without any earlier
// link line, plus `link_line`, each line ended by LF. Bytes that are not UTF-8 stay as they are.
std::string merge_authorized_keys(std::string_view old_content, std::string_view link_line);

// Whether `sshd -T` output shows the tunnel in effect and root allowed to log in with a key.
// OpenSSH before 9.3 prints "without-password" for "prohibit-password".
bool sshd_permits_root_tunnel(std::string_view sshd_t_output);

std::string sshd_drop_in();
std::string exit_nat_unit();
std::string link_unit(std::string_view exit_ip, int exit_port);

}  // namespace ssh_link
}  // namespace quolt::setup
