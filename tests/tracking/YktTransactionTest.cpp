/*
 * Checks that YktTransaction::setDate accepts dates written as year, month abbreviation, day, then
 * hours, minutes and seconds, and that getDateString returns that text unchanged. Any other text
 * is refused and leaves the stored date as it was.
 */
#include "YktTransaction.h"

#include <memory>

#include <gtest/gtest.h>

#include "YktEvent.h"

namespace
{
YktTransaction* makeTransaction()
{
    // The event is built inline and passed straight to the constructor; the test keeps no pointer
    // to it.
    return new YktTransaction(new YktEvent("e", YktTracker::ServiceEngine));
}

TEST(YktTransactionTest, dateTextRoundTrips)
{
    for (const char* text : {"2013-Jan-05 14:03:22", "1999-Dec-31 23:59:59", "2024-Feb-29 00:00:00",
                             "2026-Sep-10 07:08:09"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<YktTransaction> transaction(makeTransaction());
        ASSERT_TRUE(transaction->setDate(text));
        EXPECT_EQ(transaction->getDateString(), text);
    }
}

TEST(YktTransactionTest, unreadableDateTextIsRefusedAndLeavesTheDate)
{
    // The refused texts include an impossible day, hour 24, a one-digit day, a lower-case month, a
    // fractional second, a T separator, year zero and a letter in the year.
    for (const char* text : {"", "garbage", "2013-Foo-05 14:03:22", "2013-Feb-30 10:00:00",
                             "2013-Jan-05 24:00:00", "2013-Jan-5 14:03:22", "2013-jan-05 14:03:22",
                             "2013-Jan-05 14:03:22.5", "2013-Jan-05T14:03:22", "0000-Jan-05 14:03:22",
                             "20a3-Jan-05 14:03:22"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<YktTransaction> transaction(makeTransaction());
        EXPECT_FALSE(transaction->setDate(text));
        // A fresh transaction reports an empty date string, and a refused text must not change
        // that.
        EXPECT_EQ(transaction->getDateString(), "");
        ASSERT_TRUE(transaction->setDate("2013-Jan-05 14:03:22"));
        // Once a good date is held, a refused text must leave it in place.
        EXPECT_FALSE(transaction->setDate(text));
        EXPECT_EQ(transaction->getDateString(), "2013-Jan-05 14:03:22");
    }
}
} // namespace
