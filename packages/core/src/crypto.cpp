// The parts of quolt/crypto.hpp that need no platform service: built on sha256 and random_bytes of
// crypto_openssl.cpp or crypto_win32.cpp.
#include "quolt/base64.hpp"
#include "quolt/crypto.hpp"

namespace quolt::crypto {

std::string sha256_hex(std::string_view data) {
    const Sha256Digest digest = sha256(data);
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0f];
    }
    return out;
}

std::string uuid4() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string digits = hex(bytes);
    for (std::size_t at : {20, 16, 12, 8}) digits.insert(at, 1, '-');
    return digits;
}

std::string random_token(std::size_t count) {
    return base64::encode_url(random_bytes(count));
}

}  // namespace quolt::crypto
