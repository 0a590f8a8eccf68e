#pragma once
// Text helpers of the setup engine: quoting values for remote command lines, and decoding the
// byte streams of remote commands.
#include <string>
#include <string_view>

namespace quolt::setup {

// Quotes a value for insertion into a POSIX shell command line: an empty value becomes '', a value
// made only of ASCII letters, digits and @%+=:,./-_ stays as it is, anything else is wrapped in
// single quotes with each single quote inside written as '"'"'.
std::string shell_quote(std::string_view value);

// Decodes one byte stream as UTF-8, read by read. A sequence cut at the end of a read is held back
// and completed by the next read, so a character split between two reads survives; each maximal
// invalid part becomes U+FFFD.
class Utf8Decoder {
  public:
    std::string feed(std::string_view bytes);
    // The end of the stream: a sequence still held back is incomplete and becomes U+FFFD.
    std::string finish();

  private:
    std::string held_;
};

}  // namespace quolt::setup
