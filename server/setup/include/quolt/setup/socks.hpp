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
// the entry server. A new configuration of the daemon is validated before it goes live, and the
// daemon is reloaded only then; one that holds the block already is validated as it stands.
void configure_ssh_socks(Context& context, Server& entry,
                         const std::filesystem::path& public_key_path);

// The pieces that configure_ssh_socks writes and reads, each testable by itself.
namespace socks {

inline constexpr std::string_view kAccount = "awgsocks";
inline constexpr std::string_view kSshdConfigPath = "/etc/ssh/sshd_config";
// The configuration as it was before the last rewrite.
inline constexpr std::string_view kBackupPath = "/etc/ssh/sshd_config.rer-azezodo-backup";
// The new configuration, validated where it lies before it is moved into place.
inline constexpr std::string_view kStagedPath = "/etc/ssh/sshd_config.rer-azezodo-tmp";
inline constexpr std::string_view kBeginMarker = "# BEGIN RER-AZEZODO-SOCKS\n";
inline constexpr std::string_view kEndMarker = "# END RER-AZEZODO-SOCKS\n";

// Exits 0 when sshd takes the configuration file at `config_path` and that file gives awgsocks
// local forwarding; otherwise it prints what is wrong.
std::string validation_command(std::string_view config_path);

// Validates the staged configuration and then, in the same command, moves it into place: the live
// file is the previous one or a validated new one, wherever the run is cut off. Exits 0 once the
// new file is live.
std::string admission_command();

// The account's authorized_keys line, without its LF, for the text of a public key file: one line
// of a supported type whose key data holds only Base64 characters; the key's own comment is
// replaced by ours. Refusal for any other text, ValidationError for bytes that are not UTF-8.
std::string authorized_key_line(std::string_view key_file);

// The managed Match block, both markers included.
std::string managed_block();

// The daemon's configuration with the managed block at its end, after one empty line: every
// earlier block is cut out wherever it stands, the rest is kept byte for byte apart from the line
// ends at the very end. A marker is its text followed by a LF or by the end of the file. Refusal
// when the markers of earlier blocks do not pair up, one begin marker then one end marker.
std::string with_managed_block(std::string_view sshd_config);

// The SOCKS routing unit: before the routing check, it puts routing::local_refusal_command in
// place for awgsocks, for IPv4 and, where the kernel has it, IPv6.
std::string routing_unit();

}  // namespace socks
}  // namespace quolt::setup
