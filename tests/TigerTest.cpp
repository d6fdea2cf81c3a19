/*
 * Checks the Tiger hash against fixed digests and then against itself: one-shot hashing, a
 * streaming object fed in two pieces, the prefixed variant and the batch variant must all give the
 * same bytes for the same input. The hex helper prints each digest byte as two lowercase digits in
 * output order, so expectations are plain strings. After the first test, most expected values are
 * computed by Tiger::hash itself, which ties the other entry points to it.
 */
#include "Tiger.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace
{
std::string hex(const Tiger::Digest& digest)
{
    std::string text;
    char pair[3];
    for (uint8_t b : digest) {
        // A three-byte buffer holds the two digits and the terminating zero that snprintf writes.
        std::snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}

std::string tigerHex(const std::string& message)
{
    return hex(Tiger::hash(message.data(), message.size()));
}

const std::string Fse = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
// This is exactly 64 characters, so Alnum1 and Alnum1 + Alnum1 fill one and two blocks.
const std::string Alnum1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
} // namespace

TEST(TigerTest, matchesPublishedVectors)
{
    // The authors' test results (digest bytes in output order), and NESSIE's million 'a'.
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
        {"abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
        {"Tiger", "dd00230799f5009fec6debc838bb6a27df2b9d6f110c7937"},
        {Alnum1, "f71c8583902afb879edfe610f82c0d4786a3a534504486b5"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789",
         "48ceeb6308b87d46e95d656112cdf18d97915f9765658957"},
        {Fse, "8a866829040a410c729ad23f5ada711603b3cdd357e4c15e"},
        {Fse + ", proceedings of Fast Software Encryption 3, Cambridge.",
         "ce55a6afd591f5ebac547ff84f89227f9331dab0b611c889"},
        {Fse + ", proceedings of Fast Software Encryption 3, Cambridge, 1996.",
         "631abdd103eb9a3d245b6dfd4d77b257fc7439501d1568dd"},
        {Alnum1 + Alnum1, "c54034e5b43eb8005848a7e0ae6aac76e4ff590ae715fd25"},
        {std::string(1024, 'A'), "cdf0990c5c6b6b0bddd63a75ed20e2d448bf44e15fde0df4"},
        {std::string(1000000, 'a'), "6db0e2729cbead93d715c6a7d36302e9b3cee0d2bc314b41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tigerHex(c.message), c.digest) << "message of " << c.message.size() << " bytes";
}

TEST(TigerTest, piecewiseAndPrefixedInputGiveTheOneShotDigest)
{
    // Lengths around the padding boundary (55/56 bytes) and the block size, split at
    // every kind of offset.
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>(i * 7 + 3);
    for (size_t length : {0, 1, 54, 55, 56, 57, 62, 63, 64, 65, 119, 120, 127, 128, 129, 300}) {
        const std::string message = data.substr(0, length);
        const std::string expected = tigerHex(message);
        for (size_t split : {size_t{0}, size_t{1}, length / 2, length}) {
            // Only the split of 1 on the empty message is skipped; length / 2 and length never
            // exceed length.
            if (split > length)
                continue;
            Tiger tiger;
            tiger.update(message.data(), split);
            tiger.update(message.data() + split, length - split);
            EXPECT_EQ(hex(tiger.finish()), expected) << length << " split at " << split;
        }
        if (length > 0) {
            // The first byte goes in as the prefix and the rest as data, which needs at least one
            // byte.
            const auto prefixed = Tiger::hashWithPrefix(static_cast<uint8_t>(message[0]),
                                                        message.data() + 1, length - 1);
            EXPECT_EQ(hex(prefixed), expected) << length << " with prefix";
        }
    }
}

TEST(TigerTest, finishStartsANewMessage)
{
    Tiger tiger;
    tiger.update("junk", 4);
    // The digest of the junk is dropped; the check is that none of it carries into the next
    // message.
    tiger.finish();
    tiger.update("abc", 3);
    EXPECT_EQ(hex(tiger.finish()), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
}

TEST(TigerTest, consecutiveMessagesHashAsOneByOne)
{
    // 19 messages: two groups hashed side by side and a remainder hashed alone.
    std::string data;
    for (int i = 0; i < 19 * 1024; ++i)
        data += static_cast<char>(i * 31 + i / 7);
    for (size_t length : {0, 5, 62, 63, 64, 119, 120, 1024}) {
        Tiger::Digest digests[19];
        // Message i starts at byte i * length of data, so the 19 messages lie back to back; with
        // length 0 each one is the prefix byte alone.
        Tiger::hashConsecutiveWithPrefix(0x00, data.data(), length, 19, digests);
        for (size_t i = 0; i < 19; ++i)
            EXPECT_EQ(hex(digests[i]), hex(Tiger::hashWithPrefix(0x00, data.data() + i * length, length)))
                << "message " << i << " of " << length << " bytes";
    }
}
