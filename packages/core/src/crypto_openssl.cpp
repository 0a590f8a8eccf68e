// The OpenSSL side of quolt/crypto.hpp: digest, randomness and comparison. All OpenSSL use stays
// in this file; Windows builds use crypto_win32.cpp (CNG) instead.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"

namespace quolt::crypto {

namespace {

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Fetched once: OpenSSL 3 otherwise looks the algorithm up again on every call, which costs more
// than hashing a typical profile.
const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) throw OsError("SHA-256 is not available: " + openssl_error());
    return algorithm;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr std::size_t x25519_key_size = 32;

std::string raw_key(const EVP_PKEY* key,
                    int (*get)(const EVP_PKEY*, unsigned char*, std::size_t*)) {
    std::string raw(x25519_key_size, '\0');
    std::size_t size = raw.size();
    if (get(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
        size != x25519_key_size)
        throw OsError("X25519 key export failed: " + openssl_error());
    return raw;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest;
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256_algorithm(), nullptr) !=
            1 ||
        size != digest.size())
        throw OsError("SHA-256 failed: " + openssl_error());
    return digest;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int length.
        std::size_t piece = std::min<std::size_t>(count - done, INT_MAX);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                       static_cast<int>(piece)) != 1)
            throw OsError("Secure random generator failed: " + openssl_error());
        done += piece;
    }
    return out;
}

X25519KeyPair x25519_key_pair() {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    if (!key) throw OsError("X25519 key generation failed: " + openssl_error());
    return {raw_key(key.get(), EVP_PKEY_get_raw_private_key),
            raw_key(key.get(), EVP_PKEY_get_raw_public_key)};
}

std::string x25519_public_key(std::string_view private_key) {
    if (private_key.size() != x25519_key_size)
        throw ValidationError("An X25519 private key is 32 bytes, not " +
                              std::to_string(private_key.size()));
    const Key key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(private_key.data()),
                                     private_key.size()),
        EVP_PKEY_free);
    if (!key) throw OsError("X25519 key import failed: " + openssl_error());
    return raw_key(key.get(), EVP_PKEY_get_raw_public_key);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // The length of a secret is not what we hide; where two of equal length differ is.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quolt::crypto
