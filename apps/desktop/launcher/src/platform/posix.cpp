/*
 * Answers the launcher's two questions on POSIX systems: an environment variable as a path, with
 * empty treated as unset, and the home folder, from HOME first and then from the user's passwd
 * entry.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <quolt/errors.hpp>
#include <string>
#include <vector>

#include "platform.hpp"

namespace quolt::launcher::platform {

std::optional<std::filesystem::path> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
    if (auto home = environment("HOME")) return *home;
    // HOME may be missing under service managers; the passwd entry is what the system reports.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` gives -1 when it knows no limit; 16384 is then the first size tried.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (int attempt = 0; attempt < 6; ++attempt) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            // Starting from 16384 bytes, the sixth and last attempt has 16 MiB; if that is still
            // too small, the loop ends in the final throw.
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0)
            throw OsError("Cannot find the home folder: " + std::string(std::strerror(rc)));
        // A missing entry is not an error code: `getpwuid_r` returns 0 and leaves `found` null.
        if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') break;
        return std::filesystem::path(entry.pw_dir);
    }
    throw OsError("Cannot find the home folder: the user has no home folder entry");
}

}  // namespace quolt::launcher::platform
