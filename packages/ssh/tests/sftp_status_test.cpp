/*
 * Checks how an SFTP status reply is taken apart, using bodies put together by hand from a type
 * byte and big-endian numbers. Each body is parsed as the answer to request 7 and must either
 * throw SshError or give the expected code and message. The fields up to the code are required,
 * while the message may be missing or cut short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quolt/errors.hpp"
#include "quolt/ssh/sftp_status.hpp"

namespace quolt::ssh {
namespace {

using namespace std::string_literals;

// Highest byte first, as SFTP sends its numbers: 7 becomes 00 00 00 07.
std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

TEST(SftpStatus, ReadsTheStatusReplyToItsOwnRequestOnly) {
    const std::string status = "\x65";  // STATUS (101)
    struct Case {
        std::string name;
        std::string body;
        bool parses;
        std::uint32_t code = 0;
        std::string message{};
    };
    // A message said to be 99 bytes long with 5 present is read as empty, and the code 4 still
    // counts. The s suffix keeps both zero bytes of the cut code, where a plain literal would add
    // none.
    const std::vector<Case> cases = {
        {"success", status + u32(7) + u32(0) + u32(0) + u32(0), true, 0, ""},
        {"failure with text", status + u32(7) + u32(4) + u32(6) + "exists" + u32(0), true, 4,
         "exists"},
        {"no text at all", status + u32(7) + u32(2), true, 2, ""},
        {"text longer than the packet", status + u32(7) + u32(4) + u32(99) + "short", true, 4, ""},
        {"another request's reply", status + u32(8) + u32(0), false},
        {"not a status", "\x66" + u32(7) + u32(0), false},
        {"cut inside the code", status + u32(7) + "\0\0"s, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        if (!c.parses) {
            EXPECT_THROW(parse_status_reply(c.body, 7), SshError) << c.name;
            continue;
        }
        SftpStatus parsed = parse_status_reply(c.body, 7);
        EXPECT_EQ(parsed.code, c.code) << c.name;
        EXPECT_EQ(parsed.message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace quolt::ssh
