/*
 * Checks CList, a set of object pointers that never owns them. Each pointer is held once, removing
 * an absent one does nothing, two reserved addresses are refused, and keys use every bit of the
 * address.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "CList.h"

namespace
{
struct Item
{
    int value = 0;
};

// Makes a pointer from a bare number, for tests that only compare addresses.
Item* at(uintptr_t address)
{
    return reinterpret_cast<Item*>(address);   // never dereferenced
}
} // namespace

TEST(CListTest, holdsEachObjectOnceAndNeverOwnsIt)
{
    std::vector<Item> items(100);
    CList<Item> list;
    for (Item& item : items)
        EXPECT_TRUE(list.add(&item));
    // Adding a pointer already held still returns true but leaves the size at 100.
    EXPECT_TRUE(list.add(&items[3]));
    EXPECT_EQ(list.size(), 100u);
    list.remove(&items[3]);
    list.remove(&items[3]);   // absent: nothing
    EXPECT_EQ(list.size(), 99u);
    EXPECT_FALSE(list.contains(&items[3]));
    EXPECT_TRUE(list.contains(&items[4]));

    std::set<Item*> seen(list.begin(), list.end());
    EXPECT_EQ(seen.size(), 99u);
    EXPECT_EQ(seen.count(&items[3]), 0u);
}

TEST(CListTest, neverReportsTheReservedAddresses)
{
    CList<Item> list;
    Item item;
    list.add(&item);
    EXPECT_FALSE(list.add(nullptr));
    EXPECT_FALSE(list.add(at(0xBAD)));
    EXPECT_FALSE(list.contains(nullptr));
    EXPECT_FALSE(list.contains(at(0xBAD)));
    list.remove(at(0xBAD));
    EXPECT_EQ(list.size(), 1u);
}

TEST(CListTest, keysAreFullWidthAddresses)
{
    // Addresses that agree in their low 32 bits are different objects on 64-bit Linux.
    CList<Item> list;
    const uintptr_t low = 0x1000;
    // Equal to low in its lower 32 bits.
    const uintptr_t high = low + (uintptr_t {1} << 32);
    list.add(at(low));
    EXPECT_FALSE(list.contains(at(high)));
    list.add(at(high));
    EXPECT_EQ(list.size(), 2u);
    list.remove(at(low));
    EXPECT_TRUE(list.contains(at(high)));
}
