#pragma once
// libssh helpers shared by the session's source files.
#include <libssh/libssh.h>

#include <chrono>
#include <memory>

namespace quolt::setup::detail {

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

}  // namespace quolt::setup::detail
