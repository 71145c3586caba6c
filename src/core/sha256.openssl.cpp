#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <vector>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

struct Sha256::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> evp{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) { EVP_DigestUpdate(context_->evp.get(), data.data(), data.size()); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->evp.get(), data.data(), data.size()); }

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length);
    return digest;
}

std::string Sha256::finishHex() {
    const auto digest = finish();
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> sha256Sum(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) return file.error();
    Sha256 hasher;
    std::vector<std::byte> buffer(1 << 20);
    while (true) {
        auto got = file->read(buffer);
        if (!got) return got.error();
        if (*got == 0) break;
        hasher.update(std::span(buffer.data(), *got));
    }
    return hasher.finishHex();
}

std::string sha256Hex(std::string_view data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.finishHex();
}

}  // namespace kestrune
