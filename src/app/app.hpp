#pragma once

// The application object: one per process, created by the start-up sequence and held by
// the window shell, which binds every public (capitalised) operation into the page.
// Bound operations never fail towards the page: they log and answer a neutral value.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "core/manifest.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace kestrune {

// What the page receives from GetServerStatus.
struct ServerStatus {
    bool Online = false;
    std::int64_t Players = 0;
    std::int64_t Ping = 0;
};

// The shell's context handle, handed over by the start-up hook. Nothing reads it.
using ShellContext = void*;

// Tells the player something the page does not show (the page shows no errors): the
// shell sets a native dialog here.
using UserNotice = std::function<void(const std::string& message)>;

namespace platform {
struct SpawnOptions;
}

class InstallSteps;

// Addresses and limits that come from the build, not from the record's fields; tests
// point them at a loopback server and shorten the limits.
struct AppEndpoints {
    std::string statusURL;
    std::chrono::milliseconds manifestTimeout{30'000};
    std::chrono::milliseconds statusTimeout{5'000};
    // Archive downloads have no overall time limit, so that a large client on a slow line
    // is never cut off; they give up only when fewer than this many bytes arrived over the
    // last window. Even a 2 kbit/s line brings 15 KB a minute; a server that drips a byte
    // a second, or a line dead for a minute, does not.
    std::int64_t downloadStallBytes = 4096;
    std::chrono::milliseconds downloadStallWindow{60'000};
    std::array<std::string, 5> minimapURLs;
    // The keys whose signature a manifest must carry (LAUNCHER_RELEASE_KEYS); none: the
    // server is trusted as it is.
    std::vector<minisign::PublicKey> releaseKeys;
};

// The fixed table of minimap pack addresses, by index.
std::array<std::string, 5> defaultMinimapURLs();

// The endpoints this build was configured with.
AppEndpoints builtInEndpoints();

class App {
public:
    App(Logger& logger, std::string baseURL, std::string appName, SettingsStore& settings = settingsStore(),
        AppEndpoints endpoints = builtInEndpoints());
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- start-up hook (not bound) ----
    void startup(ShellContext ctx);

    // ---- bound operations, in the page's alphabetical table ----
    std::string ActiveDownload();
    void DownloadMaps(std::int64_t index);
    double DownloadPercent();
    std::int64_t DownloadedBytes();
    std::int64_t DownloadedFiles();
    [[noreturn]] void Exit();
    std::int64_t GetPing();
    ServerStatus GetServerStatus();
    bool LocalEnabled();
    bool MusicEnabled();
    bool NeedsUpdate();
    std::string OS();
    void OpenClientLocation();
    void Play(bool ignored);
    void PlayDirect();
    std::int64_t Revision();
    void ToggleLocal(bool enabled);
    void ToggleMusic(bool enabled);
    std::int64_t TotalBytes();
    std::int64_t TotalFiles();
    void Update();
    std::string Version();
    // The counting writer every download stream passes through. Never fails.
    Result<std::int64_t> Write(std::span<const std::byte> bytes);

    // ---- internal operations (not bound) ----
    // The client folder; empty (after an error line) when the user's folder is unknown.
    std::string appDirectory();
    void saveConfig();
    // Fetches the manifest into the held record. When `snapshot` is given it receives a
    // copy of the record taken under the same lock, right after this fetch wrote it.
    Status fetchClientInfo(ClientInfo* snapshot = nullptr);
    // The client executable's path: the client folder joined with "Kestrune.exe".
    std::string executable();
    Status downloadZip(const std::string& url, const std::string& subfolder);

    // Set by the shell before the window opens, so before any bound call runs.
    void setUserNotice(UserNotice notice);

    // ---- read access for the shell and tests ----
    ClientInfo clientInfo() const;
    const std::string& baseURL() const { return baseURL_; }
    const std::string& appName() const { return appName_; }
    Logger& logger() { return logger_; }
    const AppEndpoints& endpoints() const { return endpoints_; }

private:
    // The steps of Update (install.cpp) share the counters, the settings and the endpoints.
    friend class InstallSteps;

    std::atomic<ShellContext> ctx_{nullptr};
    Logger& logger_;
    const std::string baseURL_;
    const std::string appName_;
    mutable std::mutex clientInfoMutex_;  // overlapping fetches take turns writing the record
    ClientInfo clientInfo_;
    std::atomic<std::int64_t> totalBytes_{0};
    std::atomic<std::int64_t> downloadedBytes_{0};
    std::atomic<std::int32_t> updateDone_{0};
    // One install or minimap download at a time: they share the counters, the client
    // folder and (two downloads) the temporary archive. A second one is refused before it
    // touches anything; `maintenance_` tells the refusal line what holds the turn.
    enum class Maintenance { none, update, minimap };
    class MaintenanceTurn {
    public:
        MaintenanceTurn(App& app, Maintenance kind);
        ~MaintenanceTurn();
        MaintenanceTurn(const MaintenanceTurn&) = delete;
        MaintenanceTurn& operator=(const MaintenanceTurn&) = delete;
        bool held() const { return lock_.owns_lock(); }
        // What holds the turn when this one did not get it.
        Maintenance holder() const { return holder_; }

    private:
        App& app_;
        std::unique_lock<std::mutex> lock_;
        Maintenance holder_ = Maintenance::none;
    };
    std::mutex maintenanceMutex_;
    std::atomic<Maintenance> maintenance_{Maintenance::none};
    // With release keys: whether the manifest's verified signature was made no earlier than
    // the last one accepted (which it then becomes). Called with the record's lock held.
    Status checkSignedTime(const std::string& url, const minisign::Verified& verified);
    // downloadZip with the maintenance turn held by the caller.
    Status downloadZipHeld(const std::string& url, const std::string& subfolder);

    // How the client starts when it is a Windows program and the system needs wine for it.
    Result<platform::SpawnOptions> windowsProgramLaunch(const std::string& program);

    SettingsStore& settings_;
    const AppEndpoints endpoints_;
    UserNotice userNotice_;
    // Removes the kept archive an update replaced, after the update's reply: freeing a file
    // of a GiB takes the file system a good part of a second. Joined by the next update, and
    // (last member) before the rest of the App goes.
    std::jthread setAsideRemoval_;
};

}  // namespace kestrune
