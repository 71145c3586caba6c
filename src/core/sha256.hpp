#pragma once

// SHA-256 (FIPS 180-4), fed in pieces so that a stream can be hashed as it passes. On
// OpenSSL's libcrypto on Linux (sha256.openssl.cpp), on CNG on Windows (sha256.bcrypt.cpp).

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // The 32 digest bytes; the hasher is spent afterwards.
    std::array<unsigned char, 32> finish();
    // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits.
Result<std::string> sha256Sum(const std::string& path);
// The SHA-256 of bytes in memory, lower-case hexadecimal.
std::string sha256Hex(std::string_view data);

}  // namespace kestrune
