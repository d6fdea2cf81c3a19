/*
 * Checks the timeval helpers for subtraction, ordering, equality and conversion to seconds and
 * microseconds, including values whose microsecond part is negative.
 */
#include "TimeVal.h"

#include <gtest/gtest.h>

namespace {

timeval tv(long sec, long usec)
{
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

} // namespace

TEST(TimeValTest, subtractsWithABorrowOnlyForPositiveIntervals)
{
    struct Case
    {
        timeval a, b;
        long sec, usec;
    };
    // 3.0 - 2.5 gives 1 s and -500000 us, which is borrowed to 0 s and 500000 us. 3.0 - 3.5 and
    // 2.0 - 3.5 keep the negative microseconds, the latter giving -1 s and -500000 us.
    const Case cases[] = {
        {tv(5, 0), tv(3, 0), 2, 0},
        {tv(3, 0), tv(2, 500000), 0, 500000},
        {tv(3, 0), tv(3, 500000), 0, -500000},
        {tv(2, 0), tv(3, 500000), -1, -500000},
        {tv(10, 999999), tv(4, 1), 6, 999998},
    };
    for (const Case& c : cases) {
        const timeval r = timevalSubtract(c.a, c.b);
        EXPECT_EQ(r.tv_sec, c.sec) << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec << "." << c.b.tv_usec;
        EXPECT_EQ(r.tv_usec, c.usec) << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec << "." << c.b.tv_usec;
    }
}

TEST(TimeValTest, ordersBySecondsThenMicroseconds)
{
    EXPECT_TRUE(timevalLess(tv(1, 999999), tv(2, 0)));
    EXPECT_TRUE(timevalLess(tv(2, -5), tv(2, 0)));
    EXPECT_FALSE(timevalLess(tv(2, 0), tv(2, 0)));
    EXPECT_TRUE(timevalEqual(tv(2, 7), tv(2, 7)));
    EXPECT_FALSE(timevalEqual(tv(2, 7), tv(2, 8)));
    EXPECT_DOUBLE_EQ(timevalToSeconds(tv(3, 250000)), 3.25);
    EXPECT_DOUBLE_EQ(timevalToSeconds(tv(0, -500000)), -0.5);
}

TEST(TimeValTest, convertsToAndFromMicroseconds)
{
    EXPECT_EQ(timevalToMicros(tv(3, 250000)), 3250000);
    // 2 * 1000000 - 5 = 1999995, so a negative microsecond part simply subtracts.
    EXPECT_EQ(timevalToMicros(tv(2, -5)), 1999995);
    // 6999998 splits into 6 whole seconds and 999998 microseconds.
    const timeval back = timevalFromMicros(6999998);
    EXPECT_EQ(back.tv_sec, 6);
    EXPECT_EQ(back.tv_usec, 999998);
}
