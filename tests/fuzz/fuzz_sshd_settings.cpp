// Any `sshd -T` output is read without failing, and only output that holds the tunnel line passes.
#include <cstdlib>
#include <string_view>

#include "quolt/setup/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    if (quolt::setup::ssh_link::sshd_permits_root_tunnel(output) &&
        output.find("permittunnel point-to-point") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
