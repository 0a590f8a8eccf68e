#pragma once
// Text helpers of the setup engine: quoting values for remote command lines, and the command
// lines printed for the owner.
#include <string>
#include <string_view>

#include "quolt/setup/server.hpp"

namespace quolt::setup {

// Quotes a value for insertion into a POSIX shell command line: an empty value becomes '', a value
// made only of ASCII letters, digits and @%+=:,./-_ stays as it is, anything else is wrapped in
// single quotes with each single quote inside written as '"'"'.
std::string shell_quote(std::string_view value);

// The end of an OpenSSH client command line that reaches `server` as `user`, for the owner to copy:
// "user@<address>", with "-p <port> " in front where the server's SSH port is not ssh's own 22.
std::string ssh_destination(const Server& server, std::string_view user);

}  // namespace quolt::setup
