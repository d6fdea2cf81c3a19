/*
 * Feeds OutputPace samples of how many bytes a peer has taken and whether output is still queued,
 * then asks isBelow at a later moment. The question is whether the peer is a trickler or a slow
 * but real reader. Each case starts from a fresh OutputPace and uses the same floor and 20-second
 * window.
 */
#include "OutputPace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The cases treat this as bytes a second: the 128 kbit/s line takes 16000 a second and passes,
// while 64 bytes in 20 s falls below.
constexpr uint64_t Floor = 8192;
const timeval Window {20, 0};

struct Sample
{
    time_t second;
    uint64_t delivered;
    bool queued;
};

struct Case
{
    std::string name;
    std::vector<Sample> samples;   // one every five seconds, as the client takes them
    Sample now;
    bool below;
};

// Samples every five seconds, then the question at `now`.
TEST(OutputPaceTest, tellsATricklerFromASlowButRealReader)
{
    // In the burst case the 2500000 bytes lie before the window. From 10 s to 30 s only 80000 more
    // came, 4000 a second, so the peer counts as below.
    const std::vector<Case> cases = {
        {"64 bytes every 20 s", {{0, 0, true}, {5, 0, true}, {10, 0, true}, {15, 0, true}, {20, 64, true}},
         {21, 64, true}, true},
        {"a 128 kbit/s line",
         {{0, 0, true}, {5, 80000, true}, {10, 160000, true}, {15, 240000, true}, {20, 320000, true}},
         {21, 336000, true}, false},
        {"not measured over a whole window yet", {{0, 0, true}, {5, 0, true}, {10, 0, true}},
         {12, 0, true}, false},
        {"the burst into the kernel falls out of the window",
         {{0, 2500000, true}, {5, 2500000, true}, {10, 2510000, true}, {15, 2510000, true}, {20, 2520000, true},
          {25, 2520000, true}, {30, 2590000, true}},
         {30, 2590000, true}, true},
        {"the burst still inside the window",
         {{0, 0, true}, {5, 2500000, true}, {10, 2500000, true}, {15, 2500000, true}, {20, 2500000, true}},
         {21, 2500000, true}, false},
        {"output seen empty: the peer took all we had, measured again",
         {{0, 0, true}, {5, 0, true}, {10, 0, false}, {15, 0, true}, {20, 0, true}}, {21, 0, true}, false},
        {"nothing queued now", {{0, 0, true}, {5, 0, true}, {10, 0, true}, {15, 0, true}, {20, 0, true}},
         {21, 0, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputPace pace;
        for (const Sample& s : c.samples)
            pace.sample(timeval {s.second, 0}, s.delivered, s.queued);
        // isBelow is asked only while something is queued, so the test itself answers false for
        // the "nothing queued now" case.
        const bool below = c.now.queued && pace.isBelow(timeval {c.now.second, 0}, c.now.delivered, Floor, Window);
        EXPECT_EQ(below, c.below);
    }
}

} // namespace
