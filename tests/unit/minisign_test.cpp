// Signatures in minisign's formats, both ways with Debian's real minisign.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/minisign.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::writeFile;

namespace kestrune::minisign {
namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

const std::string kManifest =
    R"({"version":"1.4.3","executable":"Kestrune.exe","download_url":"https://dist.example/files/client-1.4.3.zip"})";

// A key pair made by minisign itself, without a password.
struct MinisignKey {
    TempDir dir;
    std::string pub = (dir / "key.pub").string();
    std::string key = (dir / "key.key").string();
    MinisignKey() {
        const auto made = runProcess({kMinisign, "-G", "-W", "-p", pub, "-s", key});
        EXPECT_EQ(made.exitCode, 0) << made.err;
    }
    PublicKey publicKey() const { return parsePublicKey(readFile(pub)).value(); }
    // minisign's signature of `content`, prehashed or in the legacy form.
    std::string signatureOf(const std::string& content, bool legacy, const std::string& trusted = "") const {
        const std::string file = (dir / "signed.json").string();
        writeFile(file, content);
        std::vector<std::string> argv = {kMinisign, "-S", "-s", key, "-m", file};
        if (legacy) argv.emplace_back("-l");
        if (!trusted.empty()) argv.insert(argv.end(), {"-t", trusted});
        const auto signed_ = runProcess(argv);
        EXPECT_EQ(signed_.exitCode, 0) << signed_.err;
        return readFile(file + ".minisig");
    }
};

TEST(Minisign, SignaturesMinisignMakesVerify) {
    const MinisignKey key;
    const std::vector<PublicKey> keys = {SecretKey::generate().publicKey(), key.publicKey()};
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto verified = verify(bytesOf(kManifest), key.signatureOf(kManifest, legacy), keys);
        ASSERT_TRUE(verified.ok()) << verified.error().message();
        EXPECT_EQ(verified->key, key.publicKey());
        EXPECT_TRUE(verified->trustedComment.starts_with("timestamp:")) << verified->trustedComment;
        EXPECT_TRUE(verified->trustedComment.find("\tfile:signed.json") != std::string::npos);
        const auto time = signedTime(verified->trustedComment);
        ASSERT_TRUE(time.has_value());
        EXPECT_NEAR(static_cast<double>(*time), static_cast<double>(std::time(nullptr)), 120.0);
    }
    // minisign's own key id is the one it prints.
    EXPECT_NE(readFile(key.pub).find("minisign public key " + keyIdText(key.publicKey().id) + "\n"), std::string::npos);
}

// The id as minisign prints it, leading zeros left out (1 key in 16 has one): the bytes
// of a key of Debian's minisign and the comment line it wrote for it.
TEST(Minisign, KeyIdsReadAsMinisignPrintsThem) {
    const struct {
        KeyId id;
        const char* text;
    } cases[] = {
        {{0xcf, 0x56, 0x43, 0xf6, 0x13, 0x42, 0xb0, 0x05}, "5B04213F64356CF"},
        {{0xeb, 0xbc, 0xb4, 0x2a, 0xb9, 0x2e, 0xeb, 0xde}, "DEEB2EB92AB4BCEB"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(keyIdText(c.id), c.text);
}

TEST(Minisign, SignaturesWeMakeVerifyWithMinisign) {
    TempDir dir;
    const SecretKey secret = SecretKey::generate();
    writeFile(dir / "key.pub", publicKeyFile(secret.publicKey()));
    writeFile(dir / "client.windows.json", kManifest);
    writeFile(dir / "client.windows.json.minisig",
              sign(bytesOf(kManifest), secret, trustedComment(1767225600, "client.windows.json"),
                   "signature from kestrune-publish"));
    const auto checked =
        runProcess({kMinisign, "-V", "-p", (dir / "key.pub").string(), "-m", (dir / "client.windows.json").string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Trusted comment: timestamp:1767225600\tfile:client.windows.json\thashed"),
              std::string::npos)
        << checked.out;
    // -P takes the base64 line as the build setting holds it.
    EXPECT_EQ(runProcess({kMinisign, "-V", "-P", publicKeyLine(secret.publicKey()), "-m",
                          (dir / "client.windows.json").string()})
                  .exitCode,
              0);
    // The same file altered by a byte: minisign refuses it too.
    writeFile(dir / "client.windows.json", kManifest + " ");
    EXPECT_NE(
        runProcess({kMinisign, "-V", "-p", (dir / "key.pub").string(), "-m", (dir / "client.windows.json").string()})
            .exitCode,
        0);
}

TEST(Minisign, SecretKeysTravelBothWays) {
    // A key in the clear that we write signs with minisign; minisign's signs with us.
    TempDir dir;
    const SecretKey ours = SecretKey::generate();
    writeFile(dir / "ours.key", secretKeyFile(ours, std::nullopt, "a test key"));
    writeFile(dir / "file.txt", kManifest);
    auto signed_ =
        runProcess({kMinisign, "-S", "-W", "-s", (dir / "ours.key").string(), "-m", (dir / "file.txt").string()});
    ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
    const std::vector<PublicKey> oursOnly = {ours.publicKey()};
    EXPECT_TRUE(verify(bytesOf(kManifest), readFile(dir / "file.txt.minisig"), oursOnly).ok());

    const MinisignKey theirs;
    const auto parsed = parseSecretKey(readFile(theirs.key), nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->publicKey(), theirs.publicKey());

    // Encrypted with a password, both ways: minisign's scrypt and ours are one.
    writeFile(dir / "locked.key", secretKeyFile(ours, std::string("correct horse"), "a locked test key"));
    ProcessOptions withPassword;
    withPassword.input = "correct horse\n";
    withPassword.timeout = std::chrono::seconds(120);
    signed_ = runProcess({kMinisign, "-S", "-s", (dir / "locked.key").string(), "-m", (dir / "file.txt").string(), "-x",
                          (dir / "locked.minisig").string()},
                         withPassword);
    ASSERT_EQ(signed_.exitCode, 0) << signed_.out << signed_.err;
    EXPECT_TRUE(verify(bytesOf(kManifest), readFile(dir / "locked.minisig"), oursOnly).ok());
    const auto wrong = parseSecretKey(readFile(dir / "locked.key"), [] { return Result<std::string>("wrong"); });
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "wrong password for the secret key");
    const auto right =
        parseSecretKey(readFile(dir / "locked.key"), [] { return Result<std::string>("correct horse"); });
    ASSERT_TRUE(right.ok()) << right.error().message();
    EXPECT_EQ(right->publicKey(), ours.publicKey());
    EXPECT_FALSE(parseSecretKey(readFile(dir / "locked.key"), nullptr).ok()) << "no way to ask: refused";
}

TEST(Minisign, WhatASignatureDoesNotVouchFor) {
    const MinisignKey key;
    const std::vector<PublicKey> keys = {key.publicKey()};
    const std::string good = key.signatureOf(kManifest, false);
    const auto lines = [&] {
        std::vector<std::string> out;
        std::string line;
        for (const char c : good) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }();
    const auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts) out += part + "\n";
        return out;
    };
    auto otherComment = lines;
    otherComment[2] = "trusted comment: timestamp:9999999999\tfile:signed.json\thashed";
    auto otherUntrusted = lines;
    otherUntrusted[0] = "untrusted comment: anything at all";
    auto legacyClaim = lines;  // the prehashed signature passed off as one over the bytes
    legacyClaim[1][1] = 'W';   // "RUT..." (ED) becomes "RWT..." (Ed)
    auto unknown = lines;
    unknown[1][0] = 'Q';

    struct Case {
        const char* what;
        std::string message;
        std::string signature;
        std::vector<PublicKey> keys;
        std::string error;  // "" when it verifies
    };
    const MinisignKey other;
    const std::vector<Case> cases = {
        {"the signature as made", kManifest, good, keys, ""},
        {"its untrusted comment changed", kManifest, join(otherUntrusted), keys, ""},
        {"another key's", kManifest, other.signatureOf(kManifest, false), keys,
         "signed by key " + keyIdText(other.publicKey().id) + ", not by a key this launcher trusts (" +
             keyIdText(key.publicKey().id) + ")"},
        {"a byte of the file altered", kManifest.substr(0, 10) + "X" + kManifest.substr(11), good, keys,
         "the signature does not match the file"},
        {"a byte added", kManifest + "\n", good, keys, "the signature does not match the file"},
        {"the trusted comment altered", kManifest, join(otherComment), keys,
         "the trusted comment does not match its signature"},
        {"prehashed passed off as legacy", kManifest, join(legacyClaim), keys, "the signature does not match the file"},
        {"an unknown algorithm", kManifest, join(unknown), keys,
         "the signature's algorithm \"AD\" is none of minisign's"},
        {"no trusted comment", kManifest, lines[0] + "\n" + lines[1] + "\n", keys, "not a minisign signature file"},
        {"an HTML page", kManifest, "<html><body>Not Found</body></html>", keys, "not a minisign signature file"},
        {"no keys at all",
         kManifest,
         good,
         {},
         "signed by key " + keyIdText(key.publicKey().id) + ", not by a key this launcher trusts ()"},
    };
    for (const auto& [what, message, signature, trusted, error] : cases) {
        SCOPED_TRACE(what);
        const auto verified = verify(bytesOf(message), signature, trusted);
        EXPECT_EQ(verified.ok() ? std::string() : verified.error().message(), error);
    }
}

TEST(Minisign, TheSignedTime) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"timestamp:1767225600\tfile:client.windows.json\thashed", 1767225600},
        {"timestamp:1767225600", 1767225600},
        {"timestamp:0", 0},
        {"timestamp: 1767225600", std::nullopt},
        {"timestamp:17672256x0", std::nullopt},
        {"timestamp:", std::nullopt},
        {"file:x\ttimestamp:1767225600", std::nullopt},
        {"signed yesterday", std::nullopt},
        {"timestamp:99999999999999999999", std::nullopt},
    };
    for (const auto& [comment, time] : cases) {
        SCOPED_TRACE(comment);
        EXPECT_EQ(signedTime(comment), time);
    }
    const std::string key = publicKeyLine(SecretKey::generate().publicKey());
    EXPECT_TRUE(key.starts_with("RW")) << key;
    EXPECT_EQ(key.size(), 56u);
    EXPECT_FALSE(parsePublicKey("RWQ" + key.substr(3, 50)).ok());
}

}  // namespace
}  // namespace kestrune::minisign
