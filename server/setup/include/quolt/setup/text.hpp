#pragma once
// Text helpers of the setup engine: quoting values for remote command lines.
#include <string>
#include <string_view>

namespace quolt::setup {

// Quotes a value for insertion into a POSIX shell command line: an empty value becomes '', a value
// made only of ASCII letters, digits and @%+=:,./-_ stays as it is, anything else is wrapped in
// single quotes with each single quote inside written as '"'"'.
std::string shell_quote(std::string_view value);

}  // namespace quolt::setup
