#include <gtest/gtest.h>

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

TEST(Logger, SyslogSinkTakesTextWithFormatCharacters) {
    // Must not read varargs that are not there.
    SyslogLogSink().write({"sub", "cat", LogLevel::debug, "%s%n%s"});
}
