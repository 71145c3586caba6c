// The binding dispatcher with arbitrary messages from the page's side: the real table of
// the App's operations, with the ones that reach outside the process (ending it,
// starting programs, the network) bound to stand-ins of the same signatures, so that the
// arguments are decoded exactly as for the real ones. Every answer must be JSON that
// names the call's own id with a result or an error; every report must be one line.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "shell/app_bindings.hpp"
#include "shell/bridge.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::shell::Json;

constexpr std::string_view key = "00112233445566778899aabbccddeeff";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dispatch: %s\n", what.c_str());
    std::abort();
}

struct StandIns {
    void Exit() {}
    void PlayDirect() {}
    void Play(bool) {}
    void OpenClientLocation() {}
    void DownloadMaps(std::int64_t) {}
    void Update() {}
    bool NeedsUpdate() { return false; }
    std::string Version() { return "?"; }
    kestrune::ServerStatus GetServerStatus() { return {}; }
    std::int64_t GetPing() { return 0; }
};

struct Harness {
    fs::path folder;
    kestrune::Logger logger{kestrune::LogLevel::info,
                            {[](std::string_view) { return kestrune::Status{}; }},
                            [] { return std::string("2026-01-01T00:00:00Z"); },
                            nullptr};
    kestrune::SettingsStore settings;
    std::unique_ptr<kestrune::App> app;
    StandIns standIns;
    kestrune::shell::Bindings bindings{[](std::string_view text) {
        if (text.find_first_of("\r\n") != std::string_view::npos)
            fail("a report of more than one line: " + std::string(text));
    }};

    Harness() {
        std::string pattern =
            (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "kestrune-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
        folder = pattern;
        settings.setFile((folder / "config.toml").string());
        kestrune::AppEndpoints endpoints;
        endpoints.statusURL = "http://127.0.0.1:9/api/tibia/server/status";
        app = std::make_unique<kestrune::App>(logger, "http://127.0.0.1:9/", "Kestrune", settings, endpoints);
        kestrune::shell::bindApp(bindings, *app);
        const auto standIn = [&](const char* name, auto method) { bindings.bind("App", name, standIns, method); };
        standIn("Exit", &StandIns::Exit);
        standIn("PlayDirect", &StandIns::PlayDirect);
        standIn("Play", &StandIns::Play);
        standIn("OpenClientLocation", &StandIns::OpenClientLocation);
        standIn("DownloadMaps", &StandIns::DownloadMaps);
        standIn("Update", &StandIns::Update);
        standIn("NeedsUpdate", &StandIns::NeedsUpdate);
        standIn("Version", &StandIns::Version);
        standIn("GetServerStatus", &StandIns::GetServerStatus);
        standIn("GetPing", &StandIns::GetPing);
    }
    ~Harness() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto answer = kestrune::shell::dispatchMessage(harness.bindings, text, key);
    if (!answer) return 0;

    const Json parsed = Json::parse(*answer, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("id") || !parsed["id"].is_string() ||
        parsed.contains("result") == parsed.contains("error")) {
        fail("a malformed answer: " + *answer);
    }
    if (parsed.contains("error") && !parsed["error"].is_string()) fail("an error that is not a text: " + *answer);
    // Only a keyed call is answered, and with its own id.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("key", Json()) != key || message.value("kind", Json()) != "call" ||
        parsed["id"] != message["id"]) {
        fail("an answer to a message that is no call of ours: " + *answer);
    }
    return 0;
}
