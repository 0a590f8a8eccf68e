// Whatever `cat` of the dedicated public key prints, a key read from it makes a login line of one
// line whose key holds only Base64 characters.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/setup/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup::ssh_link;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const auto key = read_public_key(output);
    if (!key) return 0;
    if (key->type != "ssh-ed25519" || key->base64.empty()) std::abort();
    if (key->base64.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string::npos) {
        std::abort();
    }
    const std::string line = authorized_line("192.0.0.9", *key);
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    return 0;
}
