// The OpenSSL side of quolt/crypto.hpp. All OpenSSL use stays in this file, so that a Windows build
// can replace it with one built on CNG.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "quolt/base64.hpp"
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

}  // namespace

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest;
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256_algorithm(), nullptr) != 1 ||
        size != digest.size())
        throw OsError("SHA-256 failed: " + openssl_error());
    return digest;
}

std::string sha256_hex(std::string_view data) {
    Sha256Digest digest = sha256(data);
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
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

std::string uuid4() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx (RFC 4122)
    std::string digits = hex(bytes);
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
           digits.substr(16, 4) + '-' + digits.substr(20);
}

std::string random_token(std::size_t count) {
    return base64::encode_url(random_bytes(count));
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // The length of a secret is not what we hide; where two of equal length differ is.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quolt::crypto
