// kestrune-publish: the operator's side of a release (see publish.hpp).
//
//   kestrune-publish --client DIR --version V --base-url URL --out RELEASE_DIR
//                    [--launcher FILE]... [--previous RELEASE_DIR] [--sign SECRET_KEY] [--jobs N]
//   kestrune-publish --generate-key SECRET_KEY --public-key PUBLIC_KEY [--no-password]
//
// A password for a secret key is read from the terminal without echo, or as the first line
// of standard input when that is no terminal (as minisign reads it).

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/minisign.hpp"
#include "platform/platform.hpp"
#include "publish/publish.hpp"

namespace {

using namespace kestrune;

constexpr std::string_view kUsage =
    "usage: kestrune-publish --client DIR --version V --base-url URL --out RELEASE_DIR\n"
    "                        [--launcher FILE]... [--previous RELEASE_DIR] [--sign SECRET_KEY] [--jobs N]\n"
    "       kestrune-publish --generate-key SECRET_KEY --public-key PUBLIC_KEY [--no-password]\n";

int usage(const std::string& why) {
    std::cerr << "kestrune-publish: " << why << "\n" << kUsage;
    return 2;
}

// One line from the terminal with echo off, or from standard input.
Result<std::string> readPassword(const std::string& prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::cerr << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!got) return Error("no password given");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int generateKey(const std::string& secretPath, const std::string& publicPath, bool withPassword) {
    if (secretPath.empty() || publicPath.empty()) return usage("--generate-key needs --public-key");
    std::error_code error;
    for (const auto& path : {secretPath, publicPath}) {
        if (std::filesystem::exists(path, error)) {
            std::cerr << "kestrune-publish: " << path << " exists; a key is never overwritten\n";
            return 1;
        }
    }
    std::optional<std::string> password;
    if (withPassword) {
        auto first = readPassword("Password for the new secret key: ");
        if (!first) return std::cerr << "kestrune-publish: " << first.error().message() << "\n", 1;
        if (::isatty(STDIN_FILENO) != 0) {
            auto again = readPassword("The same password again: ");
            if (!again || *again != *first) return std::cerr << "kestrune-publish: the passwords differ\n", 1;
        }
        if (first->empty()) return std::cerr << "kestrune-publish: an empty password (use --no-password)\n", 1;
        password = std::move(*first);
    }
    const minisign::SecretKey key = minisign::SecretKey::generate();
    const std::string comment =
        password ? "kestrune-publish encrypted secret key" : "kestrune-publish secret key, not encrypted";
    // The secret key is the user's alone from its first byte on.
    auto file = platform::File::open(secretPath, platform::File::Mode::privateTemp, 0600);
    Status written = file ? file->write(minisign::secretKeyFile(key, password, comment)) : Status(file.error());
    if (written && file) written = file->close();
    if (!written) return std::cerr << "kestrune-publish: " << written.error().message() << "\n", 1;
    auto publicFile = platform::File::open(publicPath, platform::File::Mode::truncate, 0644);
    Status published =
        publicFile ? publicFile->write(minisign::publicKeyFile(key.publicKey())) : Status(publicFile.error());
    if (published && publicFile) published = publicFile->close();
    if (!published) return std::cerr << "kestrune-publish: " << published.error().message() << "\n", 1;
    std::cout << "Key " << minisign::keyIdText(key.id()) << ": secret key in " << secretPath << ", public key in "
              << publicPath
              << "\nBuild the launcher with -DLAUNCHER_RELEASE_KEYS=" << minisign::publicKeyLine(key.publicKey())
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    publish::Options options;
    std::string secretKey;
    std::string generate;
    std::string publicKey;
    bool noPassword = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        std::optional<std::string> given;
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (flag == "--no-password") {
            noPassword = true;
            continue;
        }
        given = value();
        if (!given) return usage(flag.starts_with("--") ? flag + " needs a value" : "unknown argument " + flag);
        if (flag == "--client") {
            options.clientFolder = *given;
        } else if (flag == "--version") {
            options.version = *given;
        } else if (flag == "--base-url") {
            options.baseURL = *given;
        } else if (flag == "--out") {
            options.outFolder = *given;
        } else if (flag == "--launcher") {
            options.launchers.push_back(*given);
        } else if (flag == "--previous") {
            options.previousRelease = *given;
        } else if (flag == "--sign") {
            secretKey = *given;
        } else if (flag == "--jobs") {
            try {
                options.workers = static_cast<unsigned>(std::stoul(*given));
            } catch (const std::exception&) {
                return usage("--jobs wants a number");
            }
        } else if (flag == "--generate-key") {
            generate = *given;
        } else if (flag == "--public-key") {
            publicKey = *given;
        } else {
            return usage("unknown option " + flag);
        }
    }
    if (!generate.empty()) return generateKey(generate, publicKey, !noPassword);
    if (options.clientFolder.empty() || options.version.empty() || options.baseURL.empty() || options.outFolder.empty())
        return usage("--client, --version, --base-url and --out are needed");

    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        try {
            options.sourceDateEpoch = std::stoll(epoch);
        } catch (const std::exception&) {
            return usage("SOURCE_DATE_EPOCH wants Unix seconds");
        }
    }
    options.signedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!secretKey.empty()) {
        auto file = platform::File::open(secretKey, platform::File::Mode::readRegular);
        std::string text(8192, '\0');
        auto got = file ? file->read(std::as_writable_bytes(std::span(text))) : Result<std::size_t>(file.error());
        if (!got) return std::cerr << "kestrune-publish: --sign " << got.error().message() << "\n", 1;
        text.resize(*got);
        auto key = minisign::parseSecretKey(text, [&] { return readPassword("Password for " + secretKey + ": "); });
        std::fill(text.begin(), text.end(), '\0');
        if (!key)
            return std::cerr << "kestrune-publish: --sign " << secretKey << ": " << key.error().message() << "\n", 1;
        options.signingKey = std::move(*key);
    }
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    int shown = -1;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent / 10 == shown / 10 && percent != 100) return;
        if (percent == shown) return;
        shown = percent;
        std::cerr << (terminal ? "\r" : "") << "Writing the archive: " << percent << " %" << (terminal ? "" : "\n")
                  << std::flush;
    };

    auto report = publish::publishRelease(options);
    if (terminal && shown >= 0) std::cerr << "\n";
    if (!report) {
        std::cerr << "kestrune-publish: " << report.error().message() << "\n";
        return 1;
    }
    std::cout << publish::reportText(*report, options.outFolder);
    return 0;
}
