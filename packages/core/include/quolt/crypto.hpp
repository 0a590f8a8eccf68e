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

// An X25519 key pair (RFC 7748), each key its raw 32 bytes. The private key is a secret: it goes
// only into files of mode 0600. POSIX builds only (OpenSSL); Windows programs need no key
// agreement.
struct X25519KeyPair {
    std::string private_key;
    std::string public_key;
};

// A new key pair from the system's secure random generator; throws OsError when it fails.
X25519KeyPair x25519_key_pair();

// The public key of a raw 32-byte private key; throws ValidationError for any other length.
std::string x25519_public_key(std::string_view private_key);

// Compares two secrets in time that does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quolt::crypto
