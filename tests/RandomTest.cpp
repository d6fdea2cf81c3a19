#include "Random.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "ChildTest.h"

using namespace std::chrono_literals;

namespace
{
constexpr const char* UnseededChildVariable = "QUARN_RANDOM_UNSEEDED_CHILD";
}

// Expected values come from CPython's own Mersenne Twister (random.setstate) loaded with
// the 624 words of the 1998 seeding rule, an implementation independent of ours.
// Runs only as the child of the test below: a fresh process, whose generator no other
// test has seeded or moved on.
TEST(RandomUnseededChild, givesTheReferenceSequenceForSeed4357)
{
    if (!std::getenv(UnseededChildVariable))
        GTEST_SKIP() << "runs only as the child of unseededGeneratorGivesTheReferenceSequenceForSeed4357";
    std::vector<uint32_t> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(Random::next());
    EXPECT_EQ(values[0], 3510405877u);
    EXPECT_EQ(values[1], 4290933890u);
    EXPECT_EQ(values[2], 2191955339u);
    EXPECT_EQ(values[3], 564929546u);
    EXPECT_EQ(values[4], 152112058u);
    EXPECT_EQ(values[5], 4262624192u);
    EXPECT_EQ(values[623], 730882493u);   // last of the first block
    EXPECT_EQ(values[624], 2222118351u);  // first after regenerating
    EXPECT_EQ(values[999], 1309179303u);
}

TEST(RandomTest, unseededGeneratorGivesTheReferenceSequenceForSeed4357)
{
    const pid_t child = startChildTest("RandomUnseededChild.*", {std::string(UnseededChildVariable) + "=1"});
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitForChild(child, 60s), "exit 0");
}

TEST(RandomTest, seedRestartsTheSequence)
{
    struct Case
    {
        uint32_t seed;
        uint32_t first[3];
        uint32_t thousandth;
    };
    const Case cases[] = {
        {4357, {3510405877u, 4290933890u, 2191955339u}, 1309179303u},
        {12345, {2505241820u, 4267588480u, 2524958330u}, 3382046680u},
        {0, {0u, 0u, 0u}, 0u},   // the 1998 rule keeps an all-zero state at zero
    };
    for (const Case& c : cases) {
        Random::seed(c.seed);
        uint32_t value = 0;
        for (int i = 0; i < 1000; ++i) {
            value = Random::next();
            if (i < 3) {
                EXPECT_EQ(value, c.first[i]) << "seed " << c.seed << " output " << i;
            }
        }
        EXPECT_EQ(value, c.thousandth) << "seed " << c.seed;
    }
}
