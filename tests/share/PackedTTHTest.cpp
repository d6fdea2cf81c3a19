/*
 * Tests PackedTTH, which keeps a TTH text in packed form. fromText must accept only 39-character
 * upper-case base32 texts and give each back unchanged, conversion to and from TTHValue must agree
 * with the text, and comparison goes by the whole text, the spare bits of the last character
 * included.
 */
#include "share/PackedTTH.h"

#include <string>

#include <gtest/gtest.h>

TEST(PackedTTHTest, givesEveryTextOfTheAlphabetBackAsItCame)
{
    const std::string texts[] = {
        "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNI",   // the hash of no bytes
        std::string(39, 'A'),                       // the empty value
        std::string(39, '7'),                       // every bit set, spare bits too
        std::string(39, 'B'),                       // one spare bit set
        std::string(38, 'S') + "Q",
    };
    for (const std::string& text : texts) {
        PackedTTH packed;
        // 39 characters of 5 bits are 195 bits, three more than 24 bytes, so the last character's
        // spare bits must be kept for the text to come back as it came.
        ASSERT_TRUE(packed.fromText(text)) << text;
        EXPECT_EQ(text, packed.toText());
        EXPECT_EQ(TTHValue(text), packed.toTTHValue()) << text;
        EXPECT_EQ(packed, PackedTTH(TTHValue(text))) << text;
    }
    EXPECT_EQ(std::string(39, 'A'), PackedTTH().toText());
    EXPECT_FALSE(PackedTTH().toTTHValue().isValid());
}

TEST(PackedTTHTest, refusesTextsThatAreNoTTHAndKeepsItsValue)
{
    const std::string kept = std::string(38, 'S') + "Q";
    const std::string refused[] = {
        "",
        std::string(38, 'B'),
        std::string(40, 'B'),
        std::string(38, 'B') + "b",   // lower case
        std::string(38, 'B') + "1",   // not in the alphabet
        std::string(38, 'B') + "8",
        std::string(38, 'B') + "=",
    };
    for (const std::string& text : refused) {
        PackedTTH packed;
        ASSERT_TRUE(packed.fromText(kept));
        // A refused text leaves the value held before; base32 uses only the digits 2 to 7, so '1',
        // '8' and '=' are outside it.
        EXPECT_FALSE(packed.fromText(text)) << text;
        EXPECT_EQ(kept, packed.toText()) << text;
    }
}

TEST(PackedTTHTest, equalOnlyForTheSameText)
{
    PackedTTH a, b, c;
    ASSERT_TRUE(a.fromText(std::string(39, 'B')));
    // Ending in 'A' instead of 'B' changes only spare bits, yet the two must still differ and
    // order one way.
    ASSERT_TRUE(b.fromText(std::string(38, 'B') + "A"));   // same bytes, other spare bits
    ASSERT_TRUE(c.fromText(std::string(39, 'B')));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_TRUE(b < a || a < b);
    EXPECT_FALSE(a < c || c < a);
}
