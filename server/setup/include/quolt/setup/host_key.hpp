#pragma once
// Server host keys: their names and fingerprints in OpenSSH's known_hosts form, and the policy for
// a key that the user's known_hosts file does not list yet.
#include <filesystem>
#include <string>
#include <string_view>

#include "quolt/setup/console.hpp"

namespace quolt::setup {

// A server's public host key: its type name ("ssh-ed25519") and its SSH wire-form blob in Base64.
struct HostKey {
    std::string type;
    std::string base64;
};

// The host's name in known_hosts: the bare address for port 22, "[address]:port" otherwise.
std::string known_hosts_name(std::string_view host, int port);

// SHA-256 of the key blob in standard Base64 without the trailing "=" (43 characters).
std::string fingerprint(const HostKey& key);

// The home folder of the user who runs the engine: HOME, else the account's own entry.
std::filesystem::path home_folder();

// <home folder>/.ssh/known_hosts
std::filesystem::path default_known_hosts();

// Shows a new host key to the operator and trusts it only on an explicit "YES"; an accepted key is
// appended to known_hosts, where later connections find it.
class ConfirmHostKey {
  public:
    ConfirmHostKey(SetupConsole& console, std::filesystem::path known_hosts)
        : console_(console), known_hosts_(std::move(known_hosts)) {}

    // Throws SshError "SSH host key was not accepted" unless the operator answers "YES".
    void missing_host_key(std::string_view host_name, const HostKey& key);

  private:
    SetupConsole& console_;
    std::filesystem::path known_hosts_;
};

}  // namespace quolt::setup
