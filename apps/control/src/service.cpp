// What `start` needs besides the HTTP layer: the owner token and the resource folder.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <quolt/crypto.hpp>
#include <quolt/errors.hpp>
#include <quolt/files.hpp>
#include <quolt/unicode.hpp>
#include <quolt/utf8.hpp>

#include "handler.hpp"

namespace quolt::control {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t min_token_characters = 32;
constexpr std::size_t token_bytes = 36;  // 48 characters of URL-safe Base64

bool well_formed(std::string_view text) {
    try {
        utf8::check(text);
        return true;
    } catch (const ValidationError&) {
        return false;
    }
}

// Surrounding white space removed: Unicode white space in a UTF-8 text, ASCII white space in
// bytes that are not UTF-8.
std::string trimmed(std::string_view text) {
    if (!well_formed(text)) {
        constexpr std::string_view ascii = " \t\n\v\f\r";
        const auto first = text.find_first_not_of(ascii);
        if (first == std::string_view::npos) return {};
        return std::string(text.substr(first, text.find_last_not_of(ascii) - first + 1));
    }
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!unicode::is_space(utf8::next(text, pos))) {
            begin = std::min(begin, at);
            end = pos;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t characters(std::string_view text) {
    return well_formed(text) ? utf8::length(text) : text.size();
}

}  // namespace

std::string owner_token(const fs::path& folder) {
    std::string token;
    const char* environment = std::getenv("QUOLT_TOKEN");
    if (environment != nullptr) token = trimmed(environment);
    if (token.empty()) {
        const fs::path file = folder / "control.token";
        if (!present(file)) atomic(file, crypto::random_token(token_bytes) + "\n");
        token = trimmed(files::read(file));
    }
    if (characters(token) < min_token_characters) throw ValidationError("Owner token is too short");
    return token;
}

fs::path running_executable() {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw OsError(std::string("/proc/self/exe: ") + std::strerror(errno));
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

fs::path resource_folder() {
    return (running_executable().parent_path() / ".." / "share" / "quoltvpn").lexically_normal();
}

}  // namespace quolt::control
