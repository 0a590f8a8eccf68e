// Uploads and reads over SFTP.
#include <fcntl.h>  // the O_* open flags, which libssh's sftp_open takes on every system
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "detail.hpp"
#include "platform/platform.hpp"
#include "quolt/crypto.hpp"
#include "quolt/ssh.hpp"
#include "quolt/ssh/sftp_status.hpp"

namespace quolt::ssh {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::uint8_t kExtendedRequest = 200;
constexpr std::uint8_t kStatusReply = 101;
constexpr std::uint32_t kMaxReply = 256 * 1024;

std::string status_text(int code) {
    switch (code) {
        case SSH_FX_EOF:
            return "end of file";
        case SSH_FX_NO_SUCH_FILE:
            return "No such file";
        case SSH_FX_PERMISSION_DENIED:
            return "Permission denied";
        case SSH_FX_FAILURE:
            return "Failure";
        case SSH_FX_BAD_MESSAGE:
            return "Bad message";
        case SSH_FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "File already exists";
        default:
            return "SFTP status " + std::to_string(code);
    }
}

struct SftpFree {
    void operator()(sftp_session sftp) const { sftp_free(sftp); }
};
struct FileClose {
    void operator()(sftp_file file) const { sftp_close(file); }
};
using FilePtr = std::unique_ptr<sftp_file_struct, FileClose>;

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_string(std::string& out, std::string_view value) {
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    out += value;
}

std::uint32_t get_u32(std::string_view in, std::size_t& pos) {
    if (in.size() - pos < 4) throw SshError("short SFTP reply");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[pos++]);
    return value;
}

}  // namespace

SftpStatus parse_status_reply(std::string_view body, std::uint32_t id) {
    if (body.empty() || static_cast<std::uint8_t>(body[0]) != kStatusReply) {
        throw SshError("unexpected SFTP reply to the rename request");
    }
    std::size_t pos = 1;
    if (get_u32(body, pos) != id) throw SshError("unexpected SFTP reply to the rename request");
    SftpStatus status;
    status.code = get_u32(body, pos);
    // The message is optional: version 3 servers may end the packet after the code.
    if (body.size() - pos >= 4) {
        std::uint32_t size = get_u32(body, pos);
        if (size <= body.size() - pos) status.message = std::string(body.substr(pos, size));
    }
    return status;
}

namespace {

// The time a transfer of `bytes` may take.
Clock::duration transfer_time(std::chrono::milliseconds base, std::size_t bytes) {
    constexpr std::size_t kBytesPerSecond = 64 * 1024;
    return base + std::chrono::seconds(bytes / kBytesPerSecond);
}

}  // namespace

// libssh's SFTP calls wait for their replies without a limit of their own, so a silent server
// would keep them forever. At the deadline the watchdog shuts the session's socket down, which
// ends any call that waits on it; the connection is then dead, and its owner opens a new one.
class Session::Watchdog {
  public:
    Watchdog(Socket socket, Clock::duration allowed) : deadline_(Clock::now() + allowed) {
        thread_ = std::jthread([this, socket](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            while (!stop.stop_requested()) {
                if (Clock::now() >= deadline_) {
                    fired_ = true;
                    platform::shutdown_socket(socket);
                    return;
                }
                wake_.wait_until(lock, stop, deadline_, [] { return false; });
            }
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void extend(Clock::duration more) {
        std::lock_guard lock(mutex_);
        deadline_ += more;
    }
    bool fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    Clock::time_point deadline_;
    std::atomic<bool> fired_{false};
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// One SFTP channel on the session's connection, closed when it goes out of scope.
class Session::Sftp {
  public:
    explicit Sftp(Session& session) : session_(session) {
        sftp_ = sftp_new(session_.client_);
        if (sftp_ == nullptr) session_.fail_ssh("cannot open an SFTP channel");
        if (sftp_init(sftp_) != SSH_OK) {
            sftp_free(sftp_);
            sftp_ = nullptr;
            session_.fail_ssh("cannot start SFTP");
        }
    }
    Sftp(const Sftp&) = delete;
    Sftp& operator=(const Sftp&) = delete;
    ~Sftp() {
        if (sftp_ != nullptr) sftp_free(sftp_);
    }
    sftp_session get() const { return sftp_; }

    // A failed request: a status from the server is an I/O failure, anything else a failure of
    // the connection.
    [[noreturn]] void fail(const std::string& what) {
        int code = sftp_get_error(sftp_);
        if (code == SSH_FX_OK || code == SSH_FX_NO_CONNECTION || code == SSH_FX_CONNECTION_LOST) {
            session_.fail_ssh(what);
        }
        throw OsError(session_.endpoint_.name + ": " + what + ": " + status_text(code));
    }

    // Replaces `to` with `from` in one step. libssh's own rename sends the plain request, which
    // OpenSSH refuses for an existing target, so the extension request is built here; it is sent
    // while no other request is outstanding, so the next packet on the channel is its reply.
    void posix_rename(const std::string& from, const std::string& to) {
        if (sftp_extension_supported(sftp_, "posix-rename@openssh.com", "1") != 1) {
            throw OsError(session_.endpoint_.name +
                          ": the server's SFTP cannot replace files atomically");
        }
        std::uint32_t id = ++sftp_->id_counter;
        std::string body;
        body += static_cast<char>(kExtendedRequest);
        put_u32(body, id);
        put_string(body, "posix-rename@openssh.com");
        put_string(body, from);
        put_string(body, to);
        std::string packet;
        put_u32(packet, static_cast<std::uint32_t>(body.size()));
        packet += body;
        std::size_t sent = 0;
        while (sent < packet.size()) {
            int n = ssh_channel_write(sftp_->channel, packet.data() + sent,
                                      static_cast<std::uint32_t>(packet.size() - sent));
            if (n <= 0) session_.fail_ssh("sending the rename request failed");
            sent += static_cast<std::size_t>(n);
        }
        std::string head = read_exact(4);
        std::size_t pos = 0;
        std::uint32_t length = get_u32(head, pos);
        if (length < 9 || length > kMaxReply)
            throw SshError(session_.endpoint_.name + ": bad SFTP reply");
        SftpStatus status;
        try {
            status = parse_status_reply(read_exact(length), id);
        } catch (const SshError& failure) {
            throw SshError(session_.endpoint_.name + ": " + failure.what());
        }
        if (status.code == SSH_FX_OK) return;
        const std::string message =
            status.message.empty() ? status_text(static_cast<int>(status.code)) : status.message;
        throw OsError(session_.endpoint_.name + ": cannot rename " + from + " to " + to + ": " +
                      message);
    }

  private:
    std::string read_exact(std::size_t count) {
        std::string data(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            int n = ssh_channel_read_timeout(sftp_->channel, data.data() + got,
                                             static_cast<std::uint32_t>(count - got), 0,
                                             static_cast<int>(session_.timings_.channel.count()));
            if (n == SSH_ERROR) session_.fail_ssh("reading the SFTP reply failed");
            if (n == 0 && ssh_channel_is_eof(sftp_->channel)) {
                throw ConnectionLost(session_.endpoint_.name + ": the SFTP channel ended");
            }
            if (n <= 0) throw TimeoutError(session_.endpoint_.name + ": the SFTP reply timed out");
            got += static_cast<std::size_t>(n);
        }
        return data;
    }

    Session& session_;
    sftp_session sftp_ = nullptr;
};

void Session::put(std::string_view path, std::string_view data, unsigned mode) {
    const std::string& name = endpoint_.name;
    std::lock_guard lock(mutex_);
    require_connection();
    const std::string target(path);
    Watchdog watchdog(socket_, transfer_time(timings_.transfer, data.size()));
    try {
        Sftp sftp(*this);
        const std::string temporary = target + ".upload-" + crypto::hex(crypto::random_bytes(8));
        try {
            // Created fresh and owner-only before any byte is written: a key or token in it is
            // never readable by others, not even while the upload runs.
            FilePtr file(
                sftp_open(sftp.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            if (!file) sftp.fail("cannot create " + temporary);
            for (std::size_t done = 0; done < data.size();) {
                std::size_t size = std::min(kChunk, data.size() - done);
                ssize_t n = sftp_write(file.get(), data.data() + done, size);
                if (n <= 0) sftp.fail("cannot write " + temporary);
                done += static_cast<std::size_t>(n);
            }
            if (sftp_extension_supported(sftp.get(), "fsync@openssh.com", "1") == 1 &&
                sftp_fsync(file.get()) != 0) {
                sftp.fail("cannot write " + temporary);
            }
            if (sftp_close(file.release()) != SSH_OK) sftp.fail("cannot write " + temporary);
            if (sftp_chmod(sftp.get(), temporary.c_str(), static_cast<mode_t>(mode)) != 0) {
                sftp.fail("cannot set the mode of " + temporary);
            }
            sftp.posix_rename(temporary, target);
        } catch (...) {
            // Best effort: the failure that matters is already on its way.
            sftp_unlink(sftp.get(), temporary.c_str());
            throw;
        }
    } catch (const Error&) {
        if (watchdog.fired()) throw TimeoutError(name + ": uploading " + target + " timed out");
        throw;
    }
}

std::string Session::read(std::string_view path, std::optional<std::size_t> limit) {
    const std::string& name = endpoint_.name;
    std::lock_guard lock(mutex_);
    require_connection();
    const std::string source(path);
    auto too_large = [&] {
        return ValidationError(source + " is larger than " + std::to_string(*limit) + " bytes");
    };
    Watchdog watchdog(socket_, transfer_time(timings_.transfer, 0));
    try {
        Sftp sftp(*this);
        FilePtr file(sftp_open(sftp.get(), source.c_str(), O_RDONLY, 0));
        if (!file) sftp.fail("cannot open " + source);
        if (sftp_attributes attributes = sftp_fstat(file.get()); attributes != nullptr) {
            const std::uint64_t size = attributes->size;
            sftp_attributes_free(attributes);
            if (limit && size > *limit) throw too_large();
            watchdog.extend(
                transfer_time(std::chrono::milliseconds(0), static_cast<std::size_t>(size)));
        }
        std::string content;
        std::vector<char> buffer(kChunk);
        for (;;) {
            // With a limit, one byte past it is enough to know that the file is too large.
            std::size_t wanted = buffer.size();
            if (limit && *limit - content.size() < wanted) wanted = *limit - content.size() + 1;
            ssize_t n = sftp_read(file.get(), buffer.data(), wanted);
            if (n < 0) sftp.fail("cannot read " + source);
            if (n == 0) break;
            content.append(buffer.data(), static_cast<std::size_t>(n));
            if (limit && content.size() > *limit) throw too_large();
        }
        return content;
    } catch (const Error&) {
        if (watchdog.fired()) throw TimeoutError(name + ": reading " + source + " timed out");
        throw;
    }
}

}  // namespace quolt::ssh
