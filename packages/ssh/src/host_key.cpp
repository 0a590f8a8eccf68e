// Host keys in OpenSSH's known_hosts form, and the policy that trusts recorded keys only.
#include <cstdlib>

#include "platform/platform.hpp"
#include "quolt/base64.hpp"
#include "quolt/crypto.hpp"
#include "quolt/ssh.hpp"

namespace quolt::ssh {

namespace fs = std::filesystem;

// The port decides the form: port 22 gives the bare host, while "host" with port 2222 gives
// "[host]:2222".
std::string known_hosts_name(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string fingerprint(const HostKey& key) {
    std::string blob = base64::decode(key.base64);
    crypto::Sha256Digest digest = crypto::sha256(blob);
    // A 32-byte digest encodes to 44 characters, the last of them "=", so 43 remain once the
    // padding is stripped.
    std::string text = base64::encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; used as it is, it would make the known_hosts path relative to
    // the working directory.
    if (home != nullptr && *home != '\0') return home;
    return platform::account_home();
}

fs::path default_known_hosts() {
    return home_folder() / ".ssh" / "known_hosts";
}

void RecordedKeysOnly::missing_host_key(std::string_view host_name, const HostKey& key) {
    // Returning would trust the key, so this policy throws on every call.
    throw HostKeyRejected(std::string(host_name) + ": host key SHA256:" + fingerprint(key) +
                          " is not among the recorded known hosts");
}

}  // namespace quolt::ssh
