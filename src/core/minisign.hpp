#pragma once

// Signatures in minisign's formats (Ed25519 through libsodium), so that an operator may
// sign with minisign itself or with kestrune-publish, and check either with minisign -V.
//
// - A public key: an untrusted comment line, then base64 of "Ed", the 8-byte key id and the
//   32-byte Ed25519 key. Build settings take the base64 line alone ("RW...").
// - A secret key: an untrusted comment line, then base64 of "Ed", the key derivation
//   ("Sc" for scrypt, two zero bytes for none), "B2", a 32-byte salt, scrypt's opslimit
//   and memlimit (little-endian, 8 bytes each), and then, XORed with scrypt's stream of the
//   password where there is one: the key id, the 64-byte Ed25519 secret key and the
//   BLAKE2b-256 of "Ed", the key id and the secret key.
// - A signature file: "untrusted comment: ...", base64 of the algorithm ("ED": the
//   signature is over the BLAKE2b-512 of the file; "Ed", the legacy form: over the file
//   itself), the key id and the 64-byte signature; "trusted comment: ...", and base64 of
//   the global signature over the signature's 64 bytes followed by the trusted comment.
//
// Both algorithms are accepted: each is an Ed25519 signature by the key over the exact
// bytes (directly or through their BLAKE2b-512), neither is weaker, and older minisign
// releases write the legacy form. New signatures are written prehashed, as minisign does.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
    bool operator==(const PublicKey&) const = default;
};

// A public key from its base64 line, or from a whole public key file (comment line first).
Result<PublicKey> parsePublicKey(std::string_view text);
// The base64 line, and the file minisign writes ("untrusted comment: minisign public key
// <id>" and that line).
std::string publicKeyLine(const PublicKey& key);
std::string publicKeyFile(const PublicKey& key);
// The key id as minisign prints it: the 8 bytes as a little-endian number in capital
// hexadecimal without leading zeros ("DEEB2EB92AB4BCEB", "5B04213F64356CF").
std::string keyIdText(const KeyId& id);

// A secret key, wiped from memory when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;

    // A new key pair from the system's random source.
    static SecretKey generate();

    const KeyId& id() const { return id_; }
    PublicKey publicKey() const;
    // The Ed25519 signature of `message`.
    std::array<std::uint8_t, 64> signBytes(std::span<const std::uint8_t> message) const;

private:
    friend Result<SecretKey> parseSecretKey(std::string_view, const std::function<Result<std::string>()>&);
    friend std::string secretKeyFile(const SecretKey&, const std::optional<std::string>&, std::string_view);
    KeyId id_{};
    std::array<std::uint8_t, 64> key_{};  // libsodium's form: the seed, then the public key
};

// Reads a secret key file. `password` is asked only for an encrypted key; a wrong one fails
// with "wrong password for the secret key".
Result<SecretKey> parseSecretKey(std::string_view text, const std::function<Result<std::string>()>& password);
// The file of a secret key: encrypted with scrypt (minisign's "sensitive" limits: about
// 1 GiB of memory and a few seconds) when a password is given, else in the clear.
std::string secretKeyFile(const SecretKey& key, const std::optional<std::string>& password,
                          std::string_view untrustedComment);

// The signature file of `message`, prehashed ("ED").
std::string sign(std::span<const std::byte> message, const SecretKey& key, std::string_view trustedComment,
                 std::string_view untrustedComment);

// What a valid signature vouches for.
struct Verified {
    PublicKey key;               // that made it
    std::string trustedComment;  // as signed
};

// Checks a signature file against the exact bytes of `message` and the keys: the key whose
// id the signature names must be one of them, its signature over the bytes must hold, and
// so must the global signature over it and the trusted comment. The error says which of
// these failed.
Result<Verified> verify(std::span<const std::byte> message, std::string_view signatureFile,
                        std::span<const PublicKey> keys);

// The moment a trusted comment gives as "timestamp:<Unix seconds>", its first field
// (fields are separated by tabs, as minisign writes "timestamp:1700000000\tfile:x"); nothing
// when it gives none.
std::optional<std::int64_t> signedTime(std::string_view trustedComment);
// The trusted comment kestrune-publish writes: "timestamp:<seconds>\tfile:<name>\thashed".
std::string trustedComment(std::int64_t unixSeconds, std::string_view fileName);

}  // namespace kestrune::minisign
