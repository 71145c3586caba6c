// The log line format, its quoting, the threshold and the logger under concurrency.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/logger.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace kestrune {
namespace {

struct QuoteCase {
    const char* what;
    std::string message;
    std::string quoted;
};

TEST(LogQuoting, TableOfMessages) {
    const QuoteCase cases[] = {
        {"letters only", "Hello", "Hello"},
        {"bare punctuation", "a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
        {"empty", "", ""},
        {"blanks", "Starting update...", R"("Starting update...")"},
        {"line feed", "two\nlines", R"("two\nlines")"},
        {"windows path", R"(C:\Users\Kestrune)", R"("C:\\Users\\Kestrune")"},
        {"tab and carriage return", "a\tb\rc", R"("a\tb\rc")"},
        {"bell, backspace, form feed, vertical tab", "\a\b\f\v", R"("\a\b\f\v")"},
        {"double quote", R"(say "hi")", R"("say \"hi\"")"},
        {"other control bytes", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
        {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
        {"invalid UTF-8", "bad\xff\xfe", R"("bad\xff\xfe")"},
        {"truncated sequence", "\xc3", R"("\xc3")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        {"non-ASCII letters", "Atualização concluída", R"("Atualização concluída")"},
        {"non-ASCII letter alone", "Olá", R"("Olá")"},
        {"symbol beyond the BMP", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"no-break space", "a\xC2\xA0" "b", R"("a\u00a0b")"},
        {"soft hyphen (format)", "a\xC2\xAD" "b", R"("a\u00adb")"},
        {"zero-width space", "\xE2\x80\x8B", R"("\u200b")"},
        {"private use", "\xEE\x80\x80", R"("\ue000")"},
        {"private use beyond the BMP", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
        {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quoteLogValue(c.message), c.quoted);
        const auto back = unquoteLogValue(c.quoted);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.message);
        EXPECT_EQ(c.quoted.find('\n'), std::string::npos);
    }
}

TEST(LogLine, FieldsInOrderAndTimeAlwaysQuoted) {
    EXPECT_EQ(formatLogLine("2026-12-15T17:05:35+01:00", LogLevel::info, "Starting update..."),
              "time=\"2026-12-15T17:05:35+01:00\" level=info msg=\"Starting update...\"\n");
    EXPECT_EQ(formatLogLine("2026-12-15T17:05:35Z", LogLevel::warning, "Hello"),
              "time=\"2026-12-15T17:05:35Z\" level=warning msg=Hello\n");
    EXPECT_EQ(formatLogLine("2026-12-15T17:05:35Z", LogLevel::error, ""), "time=\"2026-12-15T17:05:35Z\" level=error\n");
}

TEST(LogLine, LocalTimeIsRfc3339WithWholeSecondsAndOffset) {
    const std::string stamp = platform::localTimeRfc3339(std::chrono::system_clock::now());
    // 2026-12-15T17:05:35Z or 2026-12-15T17:05:35+01:00
    EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
}

TEST(LogLevelSetting, ExactCaseSensitiveWords) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"debug", LogLevel::debug}, {"info", LogLevel::info},    {"warn", LogLevel::warning},
        {"error", LogLevel::error}, {"warning", LogLevel::info}, {"INFO", LogLevel::info},
        {"Debug", LogLevel::info},  {"", LogLevel::info},        {"trace", LogLevel::info},
    };
    for (const auto& [word, level] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(levelFromSetting(word), level);
    }
}

// A logger whose lines land in a vector.
struct CapturingLogger {
    std::vector<std::string> lines;
    std::vector<std::string> failures;
    Logger logger;

    explicit CapturingLogger(LogLevel threshold)
        : logger(
              threshold,
              {[this](std::string_view line) {
                  lines.emplace_back(line);
                  return Status{};
              }},
              [] { return std::string("2026-12-15T17:05:35Z"); },
              [this](std::string_view report) { failures.emplace_back(report); }) {}
};

TEST(LoggerThreshold, ErrorThresholdDropsInfoAndWarning) {
    CapturingLogger log(LogLevel::error);
    log.logger.info("Starting update...");
    log.logger.warning("JSON parse error (trying to extract fields manually): {}", "x");
    log.logger.error("Cannot update: {}", "server down");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "time=\"2026-12-15T17:05:35Z\" level=error msg=\"Cannot update: server down\"\n");
}

TEST(LoggerThreshold, InfoAndDebugWriteTheSameLines) {
    for (const LogLevel threshold : {LogLevel::info, LogLevel::debug}) {
        CapturingLogger log(threshold);
        log.logger.info("a");
        log.logger.warning("b");
        log.logger.error("c");
        EXPECT_EQ(log.lines.size(), 3u);
    }
}

TEST(LoggerDestinations, ARefusingDestinationIsReportedAndTheOthersStillWrite) {
    std::vector<std::string> written;
    std::vector<std::string> reports;
    Logger logger(
        LogLevel::info,
        {[](std::string_view) { return Status(Error("write /dev/stdout: bad file descriptor")); },
         [&](std::string_view line) {
             written.emplace_back(line);
             return Status{};
         }},
        [] { return std::string("2026-12-15T17:05:35Z"); }, [&](std::string_view report) { reports.emplace_back(report); });
    logger.info("Hello");
    logger.info("World");
    EXPECT_EQ(written.size(), 2u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "Failed to write to log, write /dev/stdout: bad file descriptor\n");
}

TEST(LoggerConcurrency, ManyThreadsNeverInterleaveOrLoseLines) {
    testing_support::TempDir dir;
    const std::string path = (dir / "launcher.log").string();
    auto file = platform::File::open(path, platform::File::Mode::append, 0666);
    ASSERT_TRUE(file.ok()) << file.error().message();
    // The destination writes a byte at a time, so only the logger's lock keeps lines whole.
    Logger logger(
        LogLevel::info,
        {[&file](std::string_view line) {
            for (const char c : line) {
                if (Status s = file->write(std::string_view(&c, 1)); !s) return s;
            }
            return Status{};
        }},
        [] { return platform::localTimeRfc3339(std::chrono::system_clock::now()); }, nullptr);

    constexpr int threads = 8;
    constexpr int perThread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i) logger.info("worker {} line {} with blanks", t, i);
        });
    }
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(file->close().ok());

    std::istringstream content(testing_support::readFile(path));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(content, line)) {
        const auto msg = line.find(" level=info msg=\"worker ");
        ASSERT_NE(msg, std::string::npos) << line;
        ASSERT_EQ(line.back(), '"') << line;
        seen.insert(line.substr(msg));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

// The log file is closed at shutdown while calls of the page may still be logging: the
// close waits for the line being written, so no line goes to a closed (or reused) file.
TEST(LoggerConcurrency, WhileHeldWaitsForTheLineBeingWritten) {
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    std::atomic<bool> ran{false};
    Logger logger(
        LogLevel::info, {[&](std::string_view) {
            std::unique_lock lock(gate);
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            return Status{};
        }},
        [] { return std::string("now"); }, nullptr);

    std::thread writer([&] { logger.info("a line"); });
    {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return inside; });
    }
    std::thread closer([&] { logger.whileHeld([&] { ran = true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ran) << "ran while a line was being written";
    {
        const std::lock_guard lock(gate);
        release = true;
    }
    changed.notify_all();
    writer.join();
    closer.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrune
