#pragma once
// SSH SOCKS5 access on the entry server: a restricted account, awgsocks, that logs in with the
// operator's one public key and may do nothing but local port forwarding, which an SSH client
// offers as a SOCKS5 proxy; its traffic is split-routed like the VPN clients'.
#include <filesystem>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// `public_key_path`: the operator's local public key file (.pub). Needs the routing service on
// the entry server. The daemon's configuration is validated before it is reloaded and put back
// when validation fails.
void configure_ssh_socks(Context& context, Server& entry,
                         const std::filesystem::path& public_key_path);

// The pieces that configure_ssh_socks writes and reads, each testable by itself.
namespace socks {

inline constexpr std::string_view kSshdConfigPath = "/etc/ssh/sshd_config";
inline constexpr std::string_view kBeginMarker = "# BEGIN RER-AZEZODO-SOCKS\n";
inline constexpr std::string_view kEndMarker = "# END RER-AZEZODO-SOCKS\n";
// Exits 0 when the daemon takes its configuration and the block gives awgsocks local forwarding;
// what it prints is the syntax check's complaint.
inline constexpr std::string_view kValidationCommand =
    "sshd -t && sshd -T -C user=awgsocks,host=localhost,addr=127.0.0.1 | grep -qx "
    "\"allowtcpforwarding local\"";

// The account's authorized_keys line, without its LF, for the text of a public key file: one line
// of a supported type whose key data holds only Base64 characters; the key's own comment is
// replaced by ours. Refusal for any other text, ValidationError for bytes that are not UTF-8.
std::string authorized_key_line(std::string_view key_file);

// The managed Match block, both markers included.
std::string managed_block();

// The daemon's configuration with the managed block at its end, after one empty line: the first
// earlier block is cut out wherever it stands, the rest is kept byte for byte apart from the line
// ends at the very end. Refusal when the markers of earlier blocks do not pair up.
std::string with_managed_block(std::string_view sshd_config);

std::string routing_unit();

}  // namespace socks
}  // namespace quolt::setup
