// The POSIX side of quolt/files.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"
#include "quolt/files.hpp"

namespace quolt::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int error) {
    throw OsError(path.string() + ": " + std::strerror(error));
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports close's own failure (a delayed write error surfaces here).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

[[noreturn]] void refuse(const fs::path& path, std::string_view problem) {
    throw OsError(path.string() + ": " + std::string(problem));
}

// A descriptor open for reading with the extra `flags`, or -1 with errno set.
int open_for_reading(const fs::path& path, int flags) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads what is left of the open file up to `limit` bytes, or returns the errno of the failure.
int read_descriptor(int fd, std::string& out, std::size_t limit) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    char buffer[65536];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

// Reads the file up to `limit` bytes, or returns the errno of the failure.
int read_all(const fs::path& path, std::string& out,
             std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    const int fd = open_for_reading(path, 0);
    if (fd < 0) return errno;
    Descriptor file(fd);
    return read_descriptor(fd, out, limit);
}

// What makes a file or folder untrustworthy, told from the status of its open descriptor.
std::optional<std::string> distrust(const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
    return std::nullopt;
}

// The trusted file's content, or nothing when it is missing and `may_be_missing`.
std::optional<std::string> read_trusted_file(const fs::path& path, bool may_be_missing) {
    // Not following a final link, and not waiting for a writer should the name be a FIFO.
    const int fd = open_for_reading(path, O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT && may_be_missing) return std::nullopt;
        if (error == ELOOP) refuse(path, "is a symbolic link");
        fail(path, error);
    }
    Descriptor file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(path, errno);
    if (!S_ISREG(st.st_mode)) refuse(path, "is not a regular file");
    if (auto problem = distrust(st)) refuse(path, *problem);
    std::string out;
    if (int error = read_descriptor(fd, out, std::numeric_limits<std::size_t>::max()))
        fail(path, error);
    return out;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void sync_folder(const fs::path& folder) {
    // Makes a rename durable. The file is already in place, so a folder that cannot be synced
    // (some file systems refuse) is no reason to report a failure.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    constexpr std::size_t digits = 16;
    if (name.size() != prefix.size() + digits + 4 || !name.starts_with(prefix) ||
        !name.ends_with(".tmp"))
        return false;
    for (char c : name.substr(prefix.size(), digits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes the temporary files of write_atomic that no writer holds any more. Best effort:
// the write that calls it has already succeeded.
void remove_abandoned(const fs::path& folder, std::string_view prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!is_temporary_name(name, prefix)) continue;
        const fs::path candidate = folder / name;
        int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Only a file whose lock is free, and that is still the one under this name, goes.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(candidate.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(candidate.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

std::string read(const fs::path& path, std::size_t limit) {
    std::string out;
    if (int error = read_all(path, out, limit)) fail(path, error);
    return out;
}

std::optional<std::string> read_if_exists(const fs::path& path) {
    std::string out;
    int error = read_all(path, out);
    if (error == ENOENT) return std::nullopt;
    if (error) fail(path, error);
    return out;
}

std::string read_trusted(const fs::path& path) {
    return *read_trusted_file(path, false);
}

std::optional<std::string> read_trusted_if_exists(const fs::path& path) {
    return read_trusted_file(path, true);
}

void check_trusted_folder(const fs::path& path) {
    const int fd = open_for_reading(path, O_DIRECTORY);
    if (fd < 0) fail(path, errno);
    Descriptor folder(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(path, errno);
    if (auto problem = distrust(st)) refuse(path, *problem);
}

void write_atomic(const fs::path& path, std::string_view data, unsigned mode, Durability durability,
                  ExistingMode existing_mode) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = path.filename().string() + ".";

    // A fresh random name in the target's own folder, so that the rename stays on one file system
    // and two writers never share a temporary file.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder / (prefix + crypto::hex(crypto::random_bytes(8)) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
        if (fd < 0) {
            if (errno != EEXIST && errno != EINTR) fail(path, errno);
            continue;
        }
        // The lock tells a tidying writer that this file is alive. A tidier that took the file
        // between its creation and this lock has unlinked it: start again under a new name.
        int locked;
        do locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat st;
        if (locked != 0 || ::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(path, error);
        }
        if (st.st_nlink == 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) fail(path, EEXIST);
    Descriptor file(fd);

    auto abandon = [&](int error) {
        ::unlink(temporary.c_str());
        fail(path, error);
    };
    if (existing_mode == ExistingMode::keep) {
        struct stat existing;
        if (::stat(path.c_str(), &existing) == 0) {
            if (::fchmod(fd, existing.st_mode & 07777) != 0) abandon(errno);
        } else if (errno != ENOENT) {
            abandon(errno);
        }
    }
    if (int error = write_all(fd, data)) abandon(error);
    if (durability == Durability::sync && ::fsync(fd) != 0) abandon(errno);
    // Still holding the lock: nobody may take the file away before it is in place.
    if (::rename(temporary.c_str(), path.c_str()) != 0) abandon(errno);
    // A delayed write error would surface here, but the new content is already in place.
    file.close();
    if (durability == Durability::sync) sync_folder(folder);

    remove_abandoned(folder, prefix);
}

fs::path executable_path() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) throw OsError("Cannot find the running program: " + error.message());
    return path;
}

bool make_folder(const fs::path& path, unsigned mode) {
    fs::path folder = path.has_filename() ? path : path.parent_path();
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        fail(folder, EEXIST);
    }
    fs::path parent = folder.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) throw OsError(parent.string() + ": " + error.message());
    }
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
        int error = errno;
        if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return false;
        fail(folder, error);
    }
    return true;
}

}  // namespace quolt::files
