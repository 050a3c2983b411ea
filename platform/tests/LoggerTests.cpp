#include <gtest/gtest.h>

#include <syslog.h>
#include <thread>

#include "platform/Logger.h"

using namespace tardigon;

TEST(Logger, CaptureKeepsSubsystemCategoryLevelAndTextThenRestoresTheSink) {
    auto before = Logger::sink();
    {
        ScopedLogCapture capture;
        Logger logger("com.example.sub", "proxy");
        logger.debug("flow closed: %{public}s 100%");
        logger.info("stopping");
        logger.error("failed");
        auto entries = capture.sink().entries();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0], (LogEntry{"com.example.sub", "proxy", LogLevel::debug,
                                        "flow closed: %{public}s 100%"}));
        EXPECT_EQ(capture.sink().messages(LogLevel::error), std::vector<std::string>{"failed"});
        capture.sink().clear();
        EXPECT_TRUE(capture.sink().entries().empty());
    }
    EXPECT_EQ(Logger::sink(), before);
}

TEST(Logger, StderrSinkLeavesOutLevelsBelowItsMinimum) {
    testing::internal::CaptureStderr();
    StderrLogSink sink(LogLevel::info);
    sink.write({"sub", "cat", LogLevel::debug, "hidden"});
    sink.write({"sub", "cat", LogLevel::error, "shown %s"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sub[cat] error: shown %s\n");
}

TEST(Logger, SyslogSinkWritesTextWithFormatCharactersAsIs) {
    // LOG_PERROR copies each line to stderr, where the test reads what reached syslog(3). Read
    // as a format, "%s%n%s" would take arguments that are not there (and %n would write).
    testing::internal::CaptureStderr();
    openlog("tardigon-test", LOG_PERROR, LOG_USER);
    SyslogLogSink().write({"sub", "cat", LogLevel::error, "%s%n%s 100%"});
    closelog();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sub[cat] %s%n%s 100%"),
              std::string::npos);
}

TEST(LogThrottle, OneLinePerIntervalSayingHowManyWereHeldBack) {
    LogThrottle throttle(10);
    struct Step {
        double now;
        std::optional<std::uint64_t> admitted;
    } steps[] = {
        {100, 0},
        {100.5, std::nullopt},
        {105, std::nullopt},
        {109.9, std::nullopt},
        {110, 3},
        {110, std::nullopt},
        {200, 1},
        {50, 0}, // clock went back
        {55, std::nullopt},
    };
    for (const auto& step : steps)
        EXPECT_EQ(throttle.admit(step.now), step.admitted) << step.now;
}
