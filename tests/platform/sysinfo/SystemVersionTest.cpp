/*
 * Checks that systemVersionName() gives "Linux/" plus the kernel's major and minor release, which
 * the helper reads separately by running uname -r.
 */
#include "sysinfo/SystemVersion.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace
{
// What the uname(1) program says, as "<major>.<minor>".
std::string unameMajorMinor()
{
    FILE* pipe = popen("uname -r", "r");
    if (!pipe)
        return {};
    unsigned major = 0;
    unsigned minor = 0;
    // A release such as "6.5.0-generic" gives 6 and 5 with fields 2. Output that does not start
    // with two dot-separated numbers gives an empty string, and the test rejects that.
    const int fields = std::fscanf(pipe, "%u.%u", &major, &minor);
    pclose(pipe);
    return fields == 2 ? std::to_string(major) + "." + std::to_string(minor) : std::string();
}

TEST(SystemVersionTest, namesLinuxWithTheKernelsMajorAndMinorVersion)
{
    const std::string expected = unameMajorMinor();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(systemVersionName(), "Linux/" + expected);
}
} // namespace
