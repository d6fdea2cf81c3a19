/*
 * Checks LruCache, a keyed store of bounded size that iterates from the most recently used key to
 * the least. put adds a new key at the front or replaces a present key's value where it stands,
 * get moves a hit to the front, peek reads without moving, and a new key beyond capacity evicts
 * the back.
 */
#include "downloads/LruCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Lists the keys in iteration order, most recent first, so a test can compare the whole order in
// one assertion.
std::vector<std::string> keys(const LruCache<int>& cache)
{
    std::vector<std::string> out;
    for (const auto& element : cache)
        out.push_back(element.key);
    return out;
}
} // namespace

TEST(LruCacheTest, theThousandAndFirstKeyEvictsTheLeastRecentlyUsed)
{
    LruCache<int> cache(1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(cache.put("k" + std::to_string(i), i));
    ASSERT_EQ(cache.size(), 1000u);

    // k0 is the oldest; reading it makes k1 the next to go.
    ASSERT_NE(cache.get("k0"), nullptr);
    cache.put("k1000", 1000);
    EXPECT_EQ(cache.size(), 1000u);
    EXPECT_NE(cache.get("k0"), nullptr);
    EXPECT_EQ(cache.get("k1"), nullptr);

    // Now k2 is the back, since k0 moved to the front and k1000 went in ahead of k2, so k1001
    // evicts k2 while k3 stays.
    cache.put("k1001", 1001);
    EXPECT_EQ(cache.get("k2"), nullptr);
    EXPECT_NE(cache.get("k3"), nullptr);
    EXPECT_EQ(*cache.get("k1001"), 1001);
}

TEST(LruCacheTest, putOfAPresentKeyReplacesTheValueInPlace)
{
    LruCache<int> cache(3);
    cache.put("a", 1);
    cache.put("b", 2);
    cache.put("c", 3);
    // Replacing keeps a at the back, behind c and b, where get would have moved it to the front.
    cache.put("a", 10);
    EXPECT_EQ(keys(cache), (std::vector<std::string> {"c", "b", "a"}));
    EXPECT_EQ(*cache.peek("a"), 10);
    // Still the least recent: the next new key evicts it.
    cache.put("d", 4);
    EXPECT_EQ(cache.peek("a"), nullptr);
    EXPECT_EQ(keys(cache), (std::vector<std::string> {"d", "c", "b"}));
}

TEST(LruCacheTest, getMovesToTheFrontAndRemoveForgets)
{
    LruCache<int> cache(3);
    cache.put("a", 1);
    cache.put("b", 2);
    EXPECT_EQ(*cache.get("a"), 1);
    EXPECT_EQ(keys(cache), (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(cache.get("zz"), nullptr);

    cache.remove("a");
    cache.remove("zz");
    EXPECT_EQ(keys(cache), (std::vector<std::string> {"b"}));
    EXPECT_EQ(cache.get("a"), nullptr);
    // The index has room again: nothing is evicted by the next three.
    cache.put("x", 0);
    cache.put("y", 0);
    EXPECT_EQ(cache.size(), 3u);
    // An empty key is refused with false and takes no slot.
    EXPECT_FALSE(cache.put("", 0));
    EXPECT_EQ(cache.size(), 3u);
}
