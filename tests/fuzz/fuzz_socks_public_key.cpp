// Any public key file is refused or makes one authorized_keys line of a supported type, with key
// data of Base64 characters only and our comment in place of the file's.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quolt/errors.hpp"
#include "quolt/setup/socks.hpp"
#include "quolt/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    std::string line;
    try {
        line = quolt::setup::socks::authorized_key_line(file);
    } catch (const quolt::Refusal&) {
        return 0;
    } catch (const quolt::ValidationError&) {
        return 0;
    }
    constexpr std::string_view options = "restrict,port-forwarding ";
    constexpr std::string_view comment = " rer-azezodo-socks";
    if (!line.starts_with(options) || !line.ends_with(comment)) std::abort();
    const std::string_view key = std::string_view(line).substr(
        options.size(), line.size() - options.size() - comment.size());
    const auto blank = key.find(' ');
    if (blank == std::string_view::npos) std::abort();
    const std::string_view type = key.substr(0, blank);
    const std::string_view blob = key.substr(blank + 1);
    constexpr std::array<std::string_view, 3> types = {"ssh-ed25519", "ssh-rsa",
                                                       "ecdsa-sha2-nistp256"};
    if (type != types[0] && type != types[1] && type != types[2]) std::abort();
    if (blob.empty() || blob.find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
                            std::string_view::npos) {
        std::abort();
    }
    // One line: no line end between the first and the last character that is not white space.
    if (quolt::unicode::trim(file).find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (file.find(blob) == std::string_view::npos) std::abort();
    return 0;
}
