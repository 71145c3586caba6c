// SHA-256 on Windows' own CNG (bcrypt.dll): nothing to ship beside the executable.

#include "core/sha256.hpp"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>

namespace kestrune {

namespace {

// One provider for the whole process: opening it loads the algorithm, hashes from it
// are cheap, and the handle may be shared between threads.
BCRYPT_ALG_HANDLE sha256Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Context() {
        if (hash) BCryptDestroyHash(hash);
    }
    void add(const void* data, std::size_t size) {
        // Without a hash object (CNG refused one) nothing is added and the digest stays
        // all zero bytes, which matches no published digest: a check fails, never passes.
        if (!hash) return;
        auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
        while (size > 0) {
            const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
            BCryptHashData(hash, bytes, piece, 0);
            bytes += piece;
            size -= piece;
        }
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (const auto provider = sha256Provider()) {
        // CNG keeps the hash object itself (Windows 7 and later).
        if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &context_->hash, nullptr, 0, nullptr, 0, 0)))
            context_->hash = nullptr;
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) { context_->add(data.data(), data.size()); }

void Sha256::update(std::string_view data) { context_->add(data.data(), data.size()); }

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    if (context_->hash) BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

}  // namespace kestrune
