#include "Log.h"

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
