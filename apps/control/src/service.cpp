// What `start` needs besides the HTTP layer: the owner token.
#include <cstdlib>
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

// Malformed UTF-8 is measured in bytes instead, so bad encoding does not turn the length check
// into a different error.
std::size_t characters(std::string_view text) {
    return well_formed(text) ? utf8::length(text) : text.size();
}

}  // namespace

std::string owner_token(const fs::path& folder) {
    std::string token;
    const char* environment = std::getenv("QUOLT_TOKEN");
    if (environment != nullptr) token = unicode::trim(environment);
    // An unset variable and one that holds only whitespace both end up here, and the file decides.
    if (token.empty()) {
        const fs::path file = folder / "control.token";
        // Written only when absent, so later starts read the same token back. The added newline
        // goes again in the trim below, and the 48 characters left pass the minimum of 32.
        if (!present(file)) atomic(file, crypto::random_token(token_bytes) + "\n");
        token = unicode::trim(files::read_trusted(file));
    }
    if (characters(token) < min_token_characters) throw ValidationError("Owner token is too short");
    return token;
}

}  // namespace quolt::control
