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

std::size_t characters(std::string_view text) {
    return well_formed(text) ? utf8::length(text) : text.size();
}

}  // namespace

std::string owner_token(const fs::path& folder) {
    std::string token;
    const char* environment = std::getenv("QUOLT_TOKEN");
    if (environment != nullptr) token = unicode::trim(environment);
    if (token.empty()) {
        const fs::path file = folder / "control.token";
        if (!present(file)) atomic(file, crypto::random_token(token_bytes) + "\n");
        token = unicode::trim(files::read(file));
    }
    if (characters(token) < min_token_characters) throw ValidationError("Owner token is too short");
    return token;
}

fs::path resource_folder() {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw OsError(std::string("/proc/self/exe: ") + std::strerror(errno));
    buffer.resize(static_cast<std::size_t>(length));
    return (fs::path(buffer).parent_path() / ".." / "share" / "quoltvpn").lexically_normal();
}

}  // namespace quolt::control
