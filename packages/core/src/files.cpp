// The parts of quolt/files.hpp that are the same on every system.
#include "quolt/files.hpp"

namespace quolt::files {

std::filesystem::path resource_folder(const std::filesystem::path& executable) {
    return (executable.parent_path() / ".." / "share" / "quoltvpn").lexically_normal();
}

}  // namespace quolt::files
