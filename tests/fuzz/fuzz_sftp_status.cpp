// Any SFTP reply body either parses as the status for the request or fails as an SSH failure;
// a parsed message lies within the body.
#include <cstdlib>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/ssh/sftp_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        quolt::ssh::SftpStatus status = quolt::ssh::parse_status_reply(body, 7);
        if (status.message.size() > body.size()) std::abort();
    } catch (const quolt::SshError&) {
    }
    return 0;
}
