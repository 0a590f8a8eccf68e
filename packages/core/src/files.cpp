// The parts of quolt/files.hpp that are the same on every system.
#include "quolt/files.hpp"

#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"

#include <string>
#include <system_error>

namespace quolt::files {

std::filesystem::path make_temporary_folder(std::string_view prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) throw OsError("The temporary folder: " + error.message());
    // 64 random bits make a taken name all but impossible; one that is taken (by anyone, on
    // purpose or not) is never entered, since make_folder says it did not create it.
    constexpr int attempts = 16;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::filesystem::path folder =
            base / (std::string(prefix) + crypto::hex(crypto::random_bytes(8)));
        if (make_folder(folder, 0700)) return folder;
    }
    throw OsError(base.string() + ": no free name for a new temporary folder");
}

std::filesystem::path resource_folder(const std::filesystem::path& executable) {
    return (executable.parent_path() / ".." / "share" / "quoltvpn").lexically_normal();
}

}  // namespace quolt::files
