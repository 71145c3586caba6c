// The progress counters the page polls, before and around the counting writer.

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_harness.hpp"

TEST(Progress, BeforeAnyDownloadAndThroughTheCountingWriter) {
    client_tests::CapturedLog log;
    kestrune::SettingsStore settings;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Kestrune", settings, client_tests::testEndpoints());

    EXPECT_EQ(app.TotalFiles(), 1);
    EXPECT_EQ(app.DownloadedFiles(), 0);
    EXPECT_EQ(app.TotalBytes(), 0);
    EXPECT_EQ(app.DownloadedBytes(), 0);
    EXPECT_EQ(app.DownloadPercent(), 0.0) << "no total yet: no division";
    EXPECT_EQ(app.ActiveDownload(), "");

    // Writes from several threads at once all count.
    const std::vector<std::byte> chunk(1000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                const auto written = app.Write(chunk);
                EXPECT_TRUE(written.ok());
                EXPECT_EQ(*written, 1000);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(app.DownloadedBytes(), 1'000'000);
    EXPECT_EQ(*app.Write({}), 0);
    EXPECT_EQ(app.DownloadPercent(), 0.0) << "still no total";
    EXPECT_TRUE(log.lines().empty());
}
