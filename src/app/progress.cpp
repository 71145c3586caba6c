// The progress counters of downloads and the counting writer.

#include "app/app.hpp"

namespace kestrune {

std::int64_t App::TotalFiles() { return 1; }

std::int64_t App::DownloadedFiles() { return updateDone_.load() == 1 ? 1 : 0; }

std::int64_t App::TotalBytes() { return totalBytes_.load(); }

std::int64_t App::DownloadedBytes() { return downloadedBytes_.load(); }

double App::DownloadPercent() {
    const std::int64_t total = totalBytes_.load();
    if (total == 0) return 0;
    return static_cast<double>(downloadedBytes_.load()) / static_cast<double>(total) * 100;
}

std::string App::ActiveDownload() { return {}; }

Result<std::int64_t> App::Write(std::span<const std::byte> bytes) {
    const auto count = static_cast<std::int64_t>(bytes.size());
    downloadedBytes_.fetch_add(count);
    return count;
}

}  // namespace kestrune
