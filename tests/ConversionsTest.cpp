/*
 * Pins the text conversions. Integers of each width become plain decimal and doubles get six
 * significant digits. Reading text back skips leading blanks, ignores trailing junk, and treats a
 * null pointer as 0 or an empty string.
 */
#include "Conversions.h"

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

TEST(ConversionsTest, writesIntegersInPlainDecimal)
{
    EXPECT_EQ(toString(0), "0");
    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString(INT_MIN), "-2147483648");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(uint16_t(65535)), "65535");
    EXPECT_EQ(toString(uint16_t(7)), "7");
    EXPECT_EQ(toString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(toString(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(toString(-5LL), "-5");
    EXPECT_EQ(toString(5ULL), "5");
    EXPECT_EQ(toString("text"), "text");
    EXPECT_EQ(toString(static_cast<const char*>(nullptr)), "");
}

TEST(ConversionsTest, writesDoublesWithSixSignificantDigits)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // Exponent form starts at 1e6 and below 0.0001: 1234567.0 rounds to 1.23457e+06, and 0.00001
    // becomes 1e-05.
    const Case cases[] = {
        {0.0, "0"}, {0.1, "0.1"}, {2.5, "2.5"}, {100.0, "100"}, {-3.75, "-3.75"},
        {123456.7, "123457"}, {1e6, "1e+06"}, {1234567.0, "1.23457e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.0 / 3.0, "0.333333"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toString(c.value), c.text) << c.value;
}

TEST(ConversionsTest, readsNumbersTheWayAtoiAndStreamsDo)
{
    struct IntCase
    {
        const char* text;
        int value;
    };
    // Out-of-range values clamp: 99999999999 gives INT_MAX and its negative gives INT_MIN.
    const IntCase ints[] = {
        {"42", 42}, {"  42abc", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"\t\n 9", 9},
        {"2147483647", INT_MAX}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const IntCase& c : ints) {
        EXPECT_EQ(toInt(c.text), c.value) << c.text;
        EXPECT_EQ(toInt(std::string(c.text)), c.value) << c.text;
    }
    EXPECT_EQ(toInt(static_cast<const char*>(nullptr)), 0);

    struct PortCase
    {
        const char* text;
        uint32_t value;
    };
    // Anything past 65535, negative, or wider than 32 bits comes back as 4294967295. Text without
    // digits gives 0, and 411x gives 411.
    const PortCase ports[] = {
        {"0", 0}, {"80", 80}, {"411x", 411}, {"65535", 65535}, {"65536", 4294967295u},
        {"-1", 4294967295u}, {"4294967296", 4294967295u}, {"junk", 0},
    };
    for (const PortCase& c : ports) {
        EXPECT_EQ(toUInt16(c.text), c.value) << c.text;
        EXPECT_EQ(toUInt16(std::string(c.text)), c.value) << c.text;
    }

    EXPECT_EQ(toInt64("1234567890123"), 1234567890123);
    EXPECT_EQ(toInt64("  -9223372036854775808"), INT64_MIN);
    EXPECT_EQ(toInt64("123abc"), 123);
    EXPECT_EQ(toInt64("abc"), 0);
}
