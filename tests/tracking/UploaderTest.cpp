#include "Uploader.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackCollector.h"

namespace
{
bool isMapped(const std::string& library)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library) != std::string::npos)
            return true;
    }
    return false;
}
} // namespace

// libcurl brings its whole web stack with it: an engine without a collector never loads it.
// (The only test of its program, so no other test loaded it before.)
TEST(UploaderTest, opensLibcurlOnlyOnceACollectorIsSet)
{
    ASSERT_FALSE(isMapped("/libcurl.so"));
    Uploader uploader;
    EXPECT_FALSE(uploader.send("/2/collect/2", "test", nullptr, nullptr));   // nowhere to send
    EXPECT_FALSE(isMapped("/libcurl.so"));
    EXPECT_FALSE(isMapped("/libssl.so"));

    LoopbackCollector collector;
    Uploader::setCollectorAddress(collector.address());
    EXPECT_TRUE(isMapped("/libcurl.so"));
    EXPECT_TRUE(uploader.init()) << uploader.errorString();
    Uploader::setCollectorAddress("");
}
