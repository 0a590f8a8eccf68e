#pragma once
// libssh helpers shared by the session's source files.
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "quolt/errors.hpp"

namespace quolt::ssh::detail {

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Every blocking libssh call is bounded by the session's one time-limit option.
inline void set_time_limit(ssh_session session, std::chrono::milliseconds limit) {
    long seconds = static_cast<long>(limit.count() / 1000);
    long micros = static_cast<long>(limit.count() % 1000) * 1000;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

// A time limit as libssh's calls take it: whole milliseconds, never negative.
inline int to_ms(std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 1 << 30));
}

// The socket of a session in an event of its own, for one idle wait: it wakes as soon as anything
// arrives, and takes in packets for every channel of the connection.
class SessionEvent {
  public:
    SessionEvent(ssh_session session, const std::string& name)
        : session_(session), event_(ssh_event_new()) {
        if (event_ != nullptr && ssh_event_add_session(event_, session_) != SSH_OK) {
            ssh_event_free(event_);
            event_ = nullptr;
        }
        if (event_ == nullptr) throw SshError(name + ": cannot watch the SSH connection");
    }
    SessionEvent(const SessionEvent&) = delete;
    SessionEvent& operator=(const SessionEvent&) = delete;
    ~SessionEvent() {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    void wait(std::chrono::milliseconds limit) { ssh_event_dopoll(event_, to_ms(limit)); }

  private:
    ssh_session session_;
    ssh_event event_;
};

}  // namespace quolt::ssh::detail
