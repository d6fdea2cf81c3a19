#include "Base32.h"

#include <string>

#include <gtest/gtest.h>

TEST(Base32Test, encodesRfc4648VectorsWithoutPadding)
{
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"", ""},           {"f", "MY"},         {"fo", "MZXQ"},          {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base32::encode(c.input, std::string(c.input).size()), c.output) << c.input;
        EXPECT_EQ(Base32::decode(c.output), c.input) << c.output;
    }
    // Lower case, digits outside 2..7 and padding are no Base32 of ours.
    for (const char* bad : {"mzxw6", "MZXW1", "MY======"})
        EXPECT_EQ(Base32::decode(bad), "") << bad;
}

TEST(Base32Test, encodesTwentyFourBytesAsThirtyNineCharacters)
{
    std::string ones(24, '\xFF');
    // 192 bits: 38 full groups of five, then the last 2 bits followed by three zero bits.
    EXPECT_EQ(Base32::encode(ones.data(), ones.size()), std::string(38, '7') + "Y");
    std::string zeros(24, '\0');
    EXPECT_EQ(Base32::encode(zeros.data(), zeros.size()), std::string(39, 'A'));
}
