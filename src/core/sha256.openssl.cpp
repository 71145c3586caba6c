// SHA-256 on OpenSSL's libcrypto (the Linux build).

#include "core/sha256.hpp"

#include <openssl/evp.h>

namespace kestrune {

struct Sha256::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> evp{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
    EVP_DigestUpdate(context_->evp.get(), data.data(), data.size());
}

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->evp.get(), data.data(), data.size()); }

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length);
    return digest;
}

}  // namespace kestrune
