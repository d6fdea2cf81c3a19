#include "Log.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

TEST(LogTest, writesOneLinePerMessageWithLevelPrefix)
{
    ::testing::internal::CaptureStdout();
    LOG_TRACE("a" << 1);
    LOG_DEBUG("b");
    LOG_INFO("c");
    LOG_WARN("d");
    LOG_ERROR("e");
    LOG_FATAL("f");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "LOG_TRACE: a1\nLOG_DEBUG: b\nLOG_INFO: c\nLOG_WARN: d\nLOG_ERROR: e\nLOG_FATAL: f\n");
}

TEST(LogDeathTest, failedAssertWritesFatalLineAndAborts)
{
    // The fatal line goes to standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ASSERT(1 + 1 == 3);
        },
        "LOG_FATAL: ASSERT .*LogTest.cpp:[0-9]+");
}

TEST(LogTest, quotesABoundedPrefixOfOutsideBytes)
{
    EXPECT_EQ(Log::quote("$Hello bob|"), "$Hello bob|");
    EXPECT_EQ(Log::quote(std::string("a\nLOG_FATAL: x\r\0b", 17)), "a.LOG_FATAL: x..b");
    const std::string flood(45 * 1024 * 1024, 'x');
    EXPECT_EQ(Log::quote(flood), std::string(Log::MaxQuoted, 'x') + "... (47185920 bytes)");
}

TEST(LogTest, throttledLinesComeAtMostSoOftenAndCountWhatWasLeftOut)
{
    Log::Throttle throttle(3);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100000; ++i)
        LOG_THROTTLED(throttle, Log::Level::Debug, "line " << i);
    const std::string out = ::testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    // Three a second; the loop may straddle a few seconds on a slow machine.
    EXPECT_GE(lines, 3u);
    EXPECT_LE(lines, 3u * 20);
    EXPECT_EQ(out.substr(0, 36), "LOG_DEBUG: line 0\nLOG_DEBUG: line 1\n");
    if (lines > 3) {
        EXPECT_NE(out.find("more like it left out)"), std::string::npos);
    }
}
