#pragma once
// The one SFTP reply that the sessions read themselves, outside libssh: the STATUS answer to the
// atomic-rename extension request.
#include <cstdint>
#include <string>
#include <string_view>

namespace quolt::ssh {

struct SftpStatus {
    std::uint32_t code = 0;
    std::string message;  // the server's own text; empty when it sent none
};

// The body of one SFTP packet (what follows its length) that answers request `id`. Throws
// SshError when it is not a STATUS reply to that request, or is cut short.
SftpStatus parse_status_reply(std::string_view body, std::uint32_t id);

}  // namespace quolt::ssh
