// direct-tcpip channels, which several threads may use on one connection at once.
#include <libssh/libssh.h>

#include <algorithm>
#include <utility>

#include "detail.hpp"
#include "quolt/ssh.hpp"

namespace quolt::ssh {

using std::chrono::milliseconds;

namespace {

// The most one pass of write hands to libssh, and the largest buffer read_some makes.
constexpr std::size_t kPiece = 65536;
// How long one thread waits on the connection before the others have their turn: short, so that
// a stream that waits for its answer never holds up another's write or read for long.
constexpr milliseconds kSlice(50);

// With 300 ms left this gives 50 ms, with 20 ms left it gives 20. A deadline already past gives
// zero, never a negative number, which libssh would take as a wait without end.
milliseconds slice_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::clamp(left, milliseconds::zero(), kSlice);
}

}  // namespace

Stream Session::forward(std::string_view host, int port, milliseconds limit) {
    const std::string& name = endpoint_.name;
    const std::string target(host);
    const std::string where = target + ":" + std::to_string(port);
    // The lock is held until the channel is open or refused, so other streams wait meanwhile and
    // none runs under the time limit set for this opening.
    std::lock_guard lock(mutex_);
    require_connection();
    ssh_channel channel = ssh_channel_new(client_);
    if (channel == nullptr) fail_ssh("cannot create an SSH channel");
    // libssh reads a zero limit as none at all.
    detail::set_time_limit(client_, std::max(limit, milliseconds(1)));
    const int rc = ssh_channel_open_forward(channel, target.c_str(), port, "127.0.0.1", 0);
    // Put back before the result is looked at, so that the throwing paths restore it too.
    detail::set_time_limit(client_, timings_.channel);
    if (rc == SSH_OK) {
        return Stream(*this, channel, connection_);
    }
    // The error text and the connection state are taken before the channel is freed, as later
    // libssh calls may change them.
    const std::string reason = ssh_get_error(client_);
    const bool connected = ssh_is_connected(client_) == 1;
    ssh_channel_free(channel);
    if (rc == SSH_AGAIN)
        throw TimeoutError(name + ": opening a channel to " + where + " timed out");
    if (!connected) {
        throw ConnectionLost(name + ": SSH connection lost (opening a channel to " + where +
                             "): " + reason);
    }
    throw ChannelRefused(name + ": the server refused a channel to " + where + ": " + reason);
}

// The moved-from stream keeps a null channel, so its destructor does nothing and only one object
// frees the channel.
Stream::Stream(Stream&& other) noexcept
    : session_(other.session_),
      channel_(std::exchange(other.channel_, nullptr)),
      connection_(other.connection_) {}

// The session must outlive its streams, as its mutex is locked here. A channel of an earlier
// connection is left alone: libssh frees a session's channels together with the session.
Stream::~Stream() {
    if (channel_ == nullptr) return;
    std::lock_guard lock(session_->mutex_);
    ssh_channel channel = live_channel();
    if (channel == nullptr) return;
    // Only a live transport is told: closing on a dead one must not hold the owner up.
    if (ssh_is_connected(session_->client_) == 1) ssh_channel_close(channel);
    ssh_channel_free(channel);
}

// Call with the session's mutex held. A channel opened under connection number 3 counts as gone
// once the session is at 4, even though the pointer is still set.
ssh_channel Stream::live_channel() const {
    if (channel_ == nullptr || session_->client_ == nullptr ||
        session_->connection_ != connection_) {
        return nullptr;
    }
    return channel_;
}

namespace {

[[noreturn]] void connection_ended(const Endpoint& endpoint) {
    throw ConnectionLost(endpoint.name + ": the connection of this channel has ended");
}

}  // namespace

// The lock is taken anew on each pass, so other streams get in between pieces. With 300000 bytes
// and a window of 100000 that does not grow, passes send 65536 and 34464 bytes, then wait for
// room.
void Stream::write(std::string_view data, Clock::time_point deadline) {
    const std::string& name = session_->endpoint_.name;
    while (!data.empty()) {
        std::lock_guard lock(session_->mutex_);
        ssh_channel channel = live_channel();
        if (channel == nullptr) connection_ended(session_->endpoint_);
        // ssh_channel_write waits, without the deadline, while the peer's window is full: only
        // what the window takes is handed to it.
        const std::uint32_t window = ssh_channel_window_size(channel);
        if (window > 0) {
            const std::size_t size = std::min({data.size(), std::size_t{window}, kPiece});
            const int n = ssh_channel_write(channel, data.data(), static_cast<std::uint32_t>(size));
            if (n == SSH_ERROR) session_->fail_ssh("writing to the channel failed");
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
        }
        if (ssh_channel_is_closed(channel) != 0) {
            throw SshError(name + ": the channel closed before all data was sent");
        }
        // Reached only by a pass that sent nothing; a pass that made progress goes straight to the
        // next piece.
        if (Clock::now() >= deadline) {
            throw TimeoutError(name + ": the channel took no more data in time");
        }
        // The mutex stays held during this wait, which is why it is cut to a slice.
        detail::SessionEvent(session_->client_, name).wait(slice_until(deadline));
        if (ssh_is_connected(session_->client_) != 1) session_->fail_ssh("writing to the channel");
    }
}

std::string Stream::read_some(std::size_t max, Clock::time_point deadline) {
    const std::string& name = session_->endpoint_.name;
    // A max of 0 becomes 1, so an empty result can only mean the end of the stream; 100000 becomes
    // 65536.
    std::string data(std::clamp<std::size_t>(max, 1, kPiece), '\0');
    for (;;) {
        std::lock_guard lock(session_->mutex_);
        ssh_channel channel = live_channel();
        if (channel == nullptr) connection_ended(session_->endpoint_);
        const int n =
            ssh_channel_read_timeout(channel, data.data(), static_cast<std::uint32_t>(data.size()),
                                     0, detail::to_ms(slice_until(deadline)));
        if (n > 0) {
            data.resize(static_cast<std::size_t>(n));
            return data;
        }
        // Asked after data and before errors: bytes that came ahead of the end are returned first,
        // and an ended stream gives an empty string.
        if (ssh_channel_is_eof(channel) != 0) return {};
        if (n == SSH_ERROR) session_->fail_ssh("reading from the channel failed");
        // Checked after the read, so a call whose deadline has passed still collects what has
        // already arrived.
        if (Clock::now() >= deadline) {
            throw TimeoutError(name + ": no answer on the channel in time");
        }
    }
}

// Ends only the sending side: read_some can still fetch the rest of the answer afterwards.
void Stream::send_eof() {
    std::lock_guard lock(session_->mutex_);
    ssh_channel channel = live_channel();
    if (channel == nullptr) connection_ended(session_->endpoint_);
    if (ssh_channel_send_eof(channel) == SSH_ERROR) session_->fail_ssh("ending the channel's data");
}

}  // namespace quolt::ssh
