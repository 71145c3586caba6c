#include "core/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.hpp"

namespace kestrune::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// A comment line longer than this is no comment minisign writes.
constexpr std::size_t kMaxCommentBytes = 8192;

void ensureSodium() {
    // Idempotent and safe from several threads; fails only without a random source.
    static const int started = sodium_init();
    (void)started;
}

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::string_view trimLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// The file's lines, without their line ends.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(trimLineEnd(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string blake2b256(std::string_view data) {
    std::string out(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), bytesOf(data), data.size(), nullptr,
                       0);
    return out;
}

// scrypt's stream of the password for a secret key: as long as the part it covers.
Result<std::string> keyStream(std::string_view password, std::string_view salt, std::uint64_t opslimit,
                              std::uint64_t memlimit) {
    std::string stream(8 + 64 + 32, '\0');
    if (crypto_pwhash_scryptsalsa208sha256(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                                           password.data(), password.size(), bytesOf(salt), opslimit,
                                           static_cast<std::size_t>(memlimit)) != 0) {
        return Error("the secret key's password derivation failed (not enough memory?)");
    }
    return stream;
}

void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t get64(std::string_view in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return value;
}

std::array<std::uint8_t, 64> prehash(std::span<const std::byte> message) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    return digest;
}

}  // namespace

std::string keyIdText(const KeyId& id) {
    // minisign prints the number without leading zeros: an operator compares this text
    // with what minisign showed for the key.
    std::uint64_t number = 0;
    for (std::size_t i = id.size(); i-- > 0;) number = number << 8 | id[i];
    return fmt::format("{:X}", number);
}

Result<PublicKey> parsePublicKey(std::string_view text) {
    const auto lines = linesOf(text);
    std::string_view line = lines.empty() ? std::string_view() : lines.front();
    if (line.starts_with(kUntrusted)) line = lines.size() > 1 ? lines[1] : std::string_view();
    const auto decoded = base64Decode(line);
    if (!decoded || decoded->size() != 42 || decoded->substr(0, 2) != "Ed")
        return Error("not a minisign public key (base64 of \"Ed\", a key id and 32 bytes)");
    PublicKey key;
    std::memcpy(key.id.data(), decoded->data() + 2, 8);
    std::memcpy(key.key.data(), decoded->data() + 10, 32);
    return key;
}

std::string publicKeyLine(const PublicKey& key) {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    return base64Encode(raw);
}

std::string publicKeyFile(const PublicKey& key) {
    return fmt::format("{}minisign public key {}\n{}\n", kUntrusted, keyIdText(key.id), publicKeyLine(key));
}

SecretKey::~SecretKey() { sodium_memzero(key_.data(), key_.size()); }

SecretKey SecretKey::generate() {
    ensureSodium();
    SecretKey secret;
    std::array<std::uint8_t, 32> publicKey{};
    crypto_sign_keypair(publicKey.data(), secret.key_.data());
    randombytes_buf(secret.id_.data(), secret.id_.size());
    return secret;
}

PublicKey SecretKey::publicKey() const {
    PublicKey key;
    key.id = id_;
    std::memcpy(key.key.data(), key_.data() + 32, 32);
    return key;
}

std::array<std::uint8_t, 64> SecretKey::signBytes(std::span<const std::uint8_t> message) const {
    ensureSodium();
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key_.data());
    return signature;
}

Result<SecretKey> parseSecretKey(std::string_view text, const std::function<Result<std::string>()>& password) {
    ensureSodium();
    const auto lines = linesOf(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return Error("not a minisign secret key file");
    auto decoded = base64Decode(lines[1]);
    if (!decoded || decoded->size() != kSecretKeyBytes || decoded->substr(0, 2) != "Ed" ||
        decoded->substr(4, 2) != "B2") {
        return Error("not a minisign secret key (Ed25519 with a BLAKE2b checksum)");
    }
    std::string& raw = *decoded;
    const std::string_view kdf = std::string_view(raw).substr(2, 2);
    std::string secret = raw.substr(54);
    const bool encrypted = kdf == "Sc";
    if (encrypted) {
        if (!password) return Error("the secret key is encrypted, and no password can be asked for");
        auto given = password();
        if (!given) return given.error();
        auto stream = keyStream(*given, std::string_view(raw).substr(6, 32), get64(std::string_view(raw).substr(38, 8)),
                                get64(std::string_view(raw).substr(46, 8)));
        sodium_memzero(given->data(), given->size());
        if (!stream) return stream.error();
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(secret[i] ^ (*stream)[i]);
        sodium_memzero(stream->data(), stream->size());
    } else if (kdf != std::string_view("\0\0", 2)) {
        return Error(fmt::format("the secret key uses an unknown key derivation \"{}\"", kdf));
    }
    SecretKey key;
    std::memcpy(key.id_.data(), secret.data(), 8);
    std::memcpy(key.key_.data(), secret.data() + 8, 64);
    const std::string checksum = secret.substr(72, 32);
    const std::string expected = blake2b256("Ed" + secret.substr(0, 72));
    // minisign leaves the checksum of a key in the clear empty (zeros).
    const bool zeros = std::all_of(checksum.begin(), checksum.end(), [](char c) { return c == '\0'; });
    const bool matches = sodium_memcmp(checksum.data(), expected.data(), 32) == 0;
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(raw.data(), raw.size());
    if (!matches && (encrypted || !zeros)) {
        return Error(encrypted ? "wrong password for the secret key"
                               : "the secret key is damaged (its checksum differs)");
    }
    return key;
}

std::string secretKeyFile(const SecretKey& key, const std::optional<std::string>& password,
                          std::string_view untrustedComment) {
    ensureSodium();
    std::string secret(reinterpret_cast<const char*>(key.id().data()), 8);
    std::string raw = "Ed";
    std::string salt(32, '\0');
    std::uint64_t opslimit = 0;
    std::uint64_t memlimit = 0;
    if (password) {
        raw += "Sc";
        randombytes_buf(salt.data(), salt.size());
        opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
        memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
    } else {
        raw += std::string(2, '\0');
    }
    raw += "B2";
    raw += salt;
    put64(raw, opslimit);
    put64(raw, memlimit);
    std::string body = secret;
    body.append(reinterpret_cast<const char*>(key.key_.data()), key.key_.size());
    body += blake2b256("Ed" + body);
    if (password) {
        auto stream = keyStream(*password, salt, opslimit, memlimit);
        if (stream) {
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ (*stream)[i]);
            sodium_memzero(stream->data(), stream->size());
        }
    }
    raw += body;
    sodium_memzero(body.data(), body.size());
    std::string file = fmt::format("{}{}\n{}\n", kUntrusted, untrustedComment, base64Encode(raw));
    sodium_memzero(raw.data(), raw.size());
    return file;
}

std::string sign(std::span<const std::byte> message, const SecretKey& key, std::string_view trusted,
                 std::string_view untrusted) {
    const auto digest = prehash(message);
    const auto signature = key.signBytes(digest);
    std::string global(reinterpret_cast<const char*>(signature.data()), signature.size());
    global += trusted;
    const auto globalSignature = key.signBytes(std::span(bytesOf(global), global.size()));
    std::string line = "ED";
    line.append(reinterpret_cast<const char*>(key.id().data()), 8);
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrusted, untrusted, base64Encode(line), kTrusted, trusted,
                       base64Encode(std::string(reinterpret_cast<const char*>(globalSignature.data()), 64)));
}

Result<Verified> verify(std::span<const std::byte> message, std::string_view signatureFile,
                        std::span<const PublicKey> keys) {
    ensureSodium();
    if (signatureFile.size() > 4 * kMaxCommentBytes) return Error("the signature file is too long to be one");
    const auto lines = linesOf(signatureFile);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return Error("not a minisign signature file");
    const auto signature = base64Decode(lines[1]);
    if (!signature || signature->size() != 74) return Error("not a minisign signature");
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return Error(fmt::format("the signature's algorithm \"{}\" is none of minisign's", algorithm));
    KeyId id{};
    std::memcpy(id.data(), signature->data() + 2, 8);
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == id; });
    if (key == keys.end()) {
        std::string known;
        for (const auto& k : keys) known += (known.empty() ? "" : ", ") + keyIdText(k.id);
        return Error(fmt::format("signed by key {}, not by a key this launcher trusts ({})", keyIdText(id), known));
    }
    const auto* sig = bytesOf(*signature) + 10;
    const bool good = algorithm == "ED"
                          ? crypto_sign_verify_detached(sig, prehash(message).data(), 64, key->key.data()) == 0
                          : crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                                        message.size(), key->key.data()) == 0;
    if (!good) return Error("the signature does not match the file");
    const std::string_view trusted = lines[2].substr(kTrusted.size());
    const auto global = base64Decode(lines[3]);
    if (!global || global->size() != 64) return Error("the signature file's global signature is damaged");
    std::string signed_(reinterpret_cast<const char*>(sig), 64);
    signed_ += trusted;
    if (crypto_sign_verify_detached(bytesOf(*global), bytesOf(signed_), signed_.size(), key->key.data()) != 0)
        return Error("the trusted comment does not match its signature");
    return Verified{*key, std::string(trusted)};
}

std::optional<std::int64_t> signedTime(std::string_view comment) {
    constexpr std::string_view prefix = "timestamp:";
    if (!comment.starts_with(prefix)) return std::nullopt;
    comment.remove_prefix(prefix.size());
    const std::string_view digits = comment.substr(0, comment.find('\t'));
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::string trustedComment(std::int64_t unixSeconds, std::string_view fileName) {
    return fmt::format("timestamp:{}\tfile:{}\thashed", unixSeconds, fileName);
}

}  // namespace kestrune::minisign
