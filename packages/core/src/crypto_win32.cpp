// The Windows side of quolt/crypto.hpp, on the system's own CNG (bcrypt.dll), so that Windows
// programs link no third-party crypto library.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "quolt/crypto.hpp"
#include "quolt/errors.hpp"

namespace quolt::crypto {

namespace {

std::string status_text(NTSTATUS status) {
    char text[32];
    std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
    return text;
}

// CNG takes ULONG lengths: longer inputs go in pieces.
constexpr std::size_t max_piece = std::numeric_limits<ULONG>::max();

class Sha256Provider {
public:
    Sha256Provider() {
        status_ = BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    }
    ~Sha256Provider() {
        if (BCRYPT_SUCCESS(status_)) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Sha256Provider(const Sha256Provider&) = delete;
    Sha256Provider& operator=(const Sha256Provider&) = delete;

    BCRYPT_ALG_HANDLE get() const {
        if (!BCRYPT_SUCCESS(status_)) throw OsError("SHA-256 unavailable: " + status_text(status_));
        return handle_;
    }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
    NTSTATUS status_;
};

class Hash {
public:
    explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
        // No object buffer of our own: CNG allocates and frees it with the hash.
        check(BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0));
    }
    ~Hash() {
        if (handle_) BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void add(std::string_view data) {
        while (!data.empty()) {
            std::size_t piece = std::min(data.size(), max_piece);
            // BCryptHashData does not write to its input; the cast only drops const.
            check(BCryptHashData(handle_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(piece), 0));
            data.remove_prefix(piece);
        }
    }

    Sha256Digest finish() {
        Sha256Digest digest;
        check(BCryptFinishHash(handle_, digest.data(), static_cast<ULONG>(digest.size()), 0));
        return digest;
    }

private:
    static void check(NTSTATUS status) {
        if (!BCRYPT_SUCCESS(status)) throw OsError("SHA-256 failed: " + status_text(status));
    }

    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

Sha256Digest sha256(std::string_view data) {
    // Opening a provider is costly; one, opened on first use, serves every thread.
    static const Sha256Provider provider;
    Hash hash(provider.get());
    hash.add(data);
    return hash.finish();
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    auto* next = reinterpret_cast<PUCHAR>(out.data());
    while (count > 0) {
        std::size_t piece = std::min(count, max_piece);
        NTSTATUS status = BCryptGenRandom(nullptr, next, static_cast<ULONG>(piece),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status))
            throw OsError("Secure random generator failed: " + status_text(status));
        next += piece;
        count -= piece;
    }
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Only the place of a difference is hidden, not the length. volatile keeps the compiler from
    // turning the loop into one that stops at the first difference.
    if (a.size() != b.size()) return false;
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace quolt::crypto
