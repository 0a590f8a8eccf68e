// Any authorized_keys content merges to the administrator's lines plus exactly one link line, and
// merging the result again changes nothing.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/setup/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace quolt::setup::ssh_link;
    const std::string_view old(reinterpret_cast<const char*>(data), size);
    const std::string line = authorized_line("192.0.0.9", {"ssh-ed25519", "AAAAC3Nz"});
    const std::string merged = merge_authorized_keys(old, line);
    if (!merged.ends_with("\n" + line + "\n") && merged != line + "\n") std::abort();
    const std::string marker = " " + std::string(kMarker) + "\n";
    if (merged.find(marker) != merged.size() - marker.size()) std::abort();
    if (merge_authorized_keys(merged, line) != merged) std::abort();
    return 0;
}
