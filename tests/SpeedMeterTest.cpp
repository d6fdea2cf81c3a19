/*
 * Tests SpeedMeter, which sums bytes into per-second samples kept in a ten-slot ring and reports
 * bytes per second over the samples of the last minute. The ring and ringIndex accessors expose
 * the slots, so tests can check which sample each add lands in.
 */
#include <gtest/gtest.h>

#include "SpeedMeter.h"

namespace
{
timeval at(long seconds, long micros = 0)
{
    return timeval {seconds, micros};
}
} // namespace

TEST(SpeedMeterTest, readsBytesPerSecondOverTheLastMinute)
{
    struct Case
    {
        timeval now;
        uint64_t speed;
        const char* what;
    };
    // One 1000-byte sample at second 10: at 10.5 s it gives 1000 / 0.5 = 2000, and at 70 s it
    // gives 1000 / 60 = 16 with integer division.
    const Case cases[] = {
        {at(10, 500000), 2000, "half a second after: 1000 bytes / 0.5 s"},
        {at(10), 1000, "at the same instant the span is one second"},
        {at(70), 16, "sixty seconds after: still counted"},
        {at(71), 0, "older than a minute"},
        {at(9), 0, "a sample from the future is ignored"},
    };
    SpeedMeter meter;
    meter.add(1000, at(10));
    for (const Case& c : cases)
        EXPECT_EQ(meter.getSpeed(c.now), c.speed) << c.what;
    EXPECT_EQ(SpeedMeter().getSpeed(at(10)), 0u);
}

TEST(SpeedMeterTest, groupsEventsOfOneSecondIntoOneSample)
{
    SpeedMeter meter;
    meter.add(100, at(10));
    meter.add(200, at(10, 900000));
    EXPECT_EQ(meter.ringIndex(), 0);
    EXPECT_EQ(meter.ring()[0].bytes, 300);
    meter.add(50, at(11));
    EXPECT_EQ(meter.ringIndex(), 1);
    EXPECT_EQ(meter.ring()[1].bytes, 50);
    // A pause of any length moves on by one slot only.
    meter.add(7, at(500));
    EXPECT_EQ(meter.ringIndex(), 2);
    // Going back in time also opens a new sample.
    meter.add(1, at(499));
    EXPECT_EQ(meter.ringIndex(), 3);
}

TEST(SpeedMeterTest, eleventhSecondOverwritesTheOldestSlot)
{
    SpeedMeter meter;
    // Eleven adds over seconds 100 to 110 with 10 to 20 bytes; the eleventh wraps to slot 0 and
    // replaces the 10-byte sample of second 100.
    for (int i = 0; i < 11; ++i)
        meter.add(10 + i, at(100 + i));
    EXPECT_EQ(meter.ringIndex(), 0);
    EXPECT_EQ(meter.ring()[0].bytes, 20);
    EXPECT_EQ(meter.ring()[0].time.tv_sec, 110);
    // Slots hold 11..20 bytes over seconds 101..110: 155 bytes in 9.5 s.
    EXPECT_EQ(meter.getSpeed(at(110, 500000)), 155u * 1000000u / 9500000u);
}

TEST(SpeedMeterTest, largeCountsAndOldSamplesNeverWrap)
{
    SpeedMeter meter;
    meter.add(3000000000LL, at(1000));
    EXPECT_EQ(meter.ring()[0].bytes, 3000000000LL);
    // 3,000,000,000 is above the signed 32-bit maximum; over the one-second span, the speed equals
    // the whole count.
    EXPECT_EQ(meter.getSpeed(at(1001)), 3000000000u);
    meter.add(3000000000LL, at(1002));
    EXPECT_EQ(meter.ring()[1].bytes, 3000000000LL);
    // 35 minutes in microseconds is beyond 32 bits: still seen as old.
    EXPECT_EQ(meter.getSpeed(at(1002 + 35 * 60)), 0u);
}
