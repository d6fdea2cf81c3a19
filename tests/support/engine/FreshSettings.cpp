// Linked into every engine test program: each test starts from the built-in settings,
// whatever the tests before it in the same process set (a speed limit, chunk sizes, the
// configuration path). Without it a program run whole fails where each test alone passes.
#include <gtest/gtest.h>

#include "Settings.h"

namespace
{
class FreshSettings : public ::testing::EmptyTestEventListener
{
    // Before the fixture is made, after the last test's fixture is gone with its threads.
    void OnTestStart(const ::testing::TestInfo&) override { Settings::destroyInstance(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSettings);
    return true;
}();
}   // namespace
