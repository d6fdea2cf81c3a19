/*
 * Checks CHash's hash of C strings, lookups that do or do not create entries, its own copies of
 * keys, and its refusal of the empty and null keys. It also checks iteration order, and runs a
 * long random sequence of operations against std::map through growth, erase and clear.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CHash.h"

TEST(CHashTest, hashesBytesAsSignedCharsTimesFiveShiftedByTwo)
{
    struct Case
    {
        const char* key;
        uint32_t hash;
    };
    // Each byte is added to five times the running value, with bytes above 0x7F taken as negative.
    // The sum is shifted right by two at the end, so "a" gives 97 >> 2 = 24.
    const Case cases[] = {
        {"a", 97 >> 2},
        {"ab", 145},                                 // 5 * 97 + 98 = 583
        {"ba", 146},                                 // 5 * 98 + 97 = 587
        {"\xE9", 0xFFFFFFE9u >> 2},                  // 0xE9 counts as -23
        {"a\xE9", (5u * 97u - 23u) >> 2},
        {"abcdefghijklmnop", 0x30398F3Au},           // wraps modulo 2^32
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashStr()(c.key), c.hash) << c.key;
    // Buckets of a 32-bucket table, in which "ab" and "ba" are neighbours.
    EXPECT_EQ(hashStr()("ab") & 31, 17u);
    EXPECT_EQ(hashStr()("ba") & 31, 18u);
}

TEST(CHashTest, findCreatesNothingAndSubscriptCreatesADefaultEntry)
{
    CHash<int> table;
    EXPECT_EQ(table.find("absent"), table.end());
    EXPECT_EQ(table.size(), 0u);
    // Subscript on a missing key inserts a value-initialised entry: 0 for int, nullptr for a
    // pointer.
    EXPECT_EQ(table["absent"], 0);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NE(table.find("absent"), table.end());

    CHash<const char*> pointers;
    EXPECT_EQ(pointers["p"], nullptr);
}

TEST(CHashTest, keepsItsOwnCopyOfEveryKey)
{
    CHash<int> table;
    {
        std::string first = "SR";
        table[first.c_str()] = 1;
        std::string second = "SR";   // another buffer, same text
        // A key with the same text in another buffer finds the same entry, so the count becomes 2.
        table[second.c_str()] += 1;
        first.assign("XX");         // the caller's buffers change and go away
    }
    ASSERT_EQ(table.size(), 1u);
    EXPECT_STREQ(table.begin()->first, "SR");
    EXPECT_EQ(table["SR"], 2);
}

TEST(CHashTest, refusesTheReservedEmptyAndNullKeys)
{
    CHash<int> table;
    table["a"] = 1;
    EXPECT_THROW(table[""], std::invalid_argument);
    EXPECT_THROW(table[nullptr], std::invalid_argument);
    EXPECT_FALSE(table.insert("", 5));
    EXPECT_FALSE(table.insert(nullptr, 5));
    EXPECT_EQ(table.find(""), table.end());
    EXPECT_EQ(table.find(nullptr), table.end());
    EXPECT_EQ(table.erase(""), 0u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table["a"], 1);
}

TEST(CHashTest, iteratesInBucketOrder)
{
    CHash<int> table;
    // "ba" goes in first, but "ab" comes out first: their hashes 145 and 146 fall in buckets 17
    // and 18 of 32.
    table["ba"] = 2;
    table["ab"] = 1;
    std::vector<std::string> keys;
    for (const auto& entry : table)
        keys.emplace_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string> {"ab", "ba"}));
}

TEST(CHashTest, behavesLikeAMapThroughGrowthEraseAndClear)
{
    CHash<int> table;
    std::map<std::string, int> model;
    // A fixed seed makes the run repeatable. Keys come from 3000 names, so inserts, erases and
    // finds often hit existing keys.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        const std::string key = "k" + std::to_string(random() % 3000);
        switch (random() % 3) {
        case 0:
            table[key.c_str()] = step;
            model[key] = step;
            break;
        case 1:
            EXPECT_EQ(table.erase(key.c_str()), model.erase(key));
            break;
        default: {
            auto it = table.find(key.c_str());
            auto expected = model.find(key);
            ASSERT_EQ(it == table.end(), expected == model.end()) << key;
            if (it != table.end()) {
                ASSERT_EQ(it->second, expected->second);
            }
        }
        }
        // Clearing halfway through checks that the table is usable again after clear.
        if (step == 10000) {
            table.clear();
            model.clear();
            EXPECT_TRUE(table.empty());
        }
    }
    EXPECT_EQ(table.size(), model.size());
    size_t seen = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++seen)
        EXPECT_EQ(model.at(it->first), it->second);
    EXPECT_EQ(seen, model.size());
    // Erasing while iterating.
    for (auto it = table.begin(); it != table.end();)
        table.erase(it++);
    // The post-incremented iterator moves on before its old entry is erased, so the loop empties
    // the whole table.
    EXPECT_TRUE(table.empty());
}
