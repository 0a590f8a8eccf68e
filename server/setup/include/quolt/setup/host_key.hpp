#pragma once
// Server host keys as the engine sees them: the session core's names and fingerprints, and the
// operator's policy for a key that the user's known_hosts file does not list yet.
#include <filesystem>
#include <string>
#include <string_view>

#include "quolt/setup/console.hpp"
#include "quolt/ssh.hpp"

namespace quolt::setup {

using ssh::default_known_hosts;
using ssh::fingerprint;
using ssh::home_folder;
using ssh::HostKey;
using ssh::known_hosts_name;

// Shows a new host key to the operator and trusts it only on an explicit "YES"; an accepted key is
// appended to known_hosts, where later connections find it.
class ConfirmHostKey : public ssh::HostKeyPolicy {
  public:
    ConfirmHostKey(SetupConsole& console, std::filesystem::path known_hosts)
        : console_(console), known_hosts_(std::move(known_hosts)) {}

    // Throws HostKeyRejected "SSH host key was not accepted" unless the operator answers "YES".
    void missing_host_key(std::string_view host_name, const HostKey& key) override;

  private:
    SetupConsole& console_;
    std::filesystem::path known_hosts_;
};

}  // namespace quolt::setup
