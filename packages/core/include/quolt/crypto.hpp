#pragma once
// Digests and secure randomness.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quolt::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal digits of the given bytes.
std::string hex(std::string_view bytes);

// `count` bytes from the system's secure random generator; throws OsError when it fails.
std::string random_bytes(std::size_t count);

// A random version-4 UUID in its usual lower-case text form (8-4-4-4-12).
std::string uuid4();

// A token of `count` random bytes in URL-safe Base64 without padding.
std::string random_token(std::size_t count);

// Compares two secrets in time that does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quolt::crypto
