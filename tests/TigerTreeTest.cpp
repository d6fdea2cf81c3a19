/*
 * Checks the TigerTree root against a tree built by hand. Leaves are Tiger hashes of a 0x00 byte
 * followed by a 1024-byte slice, and inner nodes hash a 0x01 byte followed by the two child
 * digests. The tests cover leaf counts that leave an odd node, arbitrary cuts of the input across
 * update calls, and reuse of one object after finish.
 */
#include "TigerTree.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Base32.h"

namespace
{
using Digest = Tiger::Digest;

std::string randomBytes(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// The tree written out by hand from its definition, independent of the one-pass builder.
Digest leaf(const std::string& data, size_t index)
{
    // substr stops at the end of data, so the last leaf takes whatever is left, down to a single
    // byte.
    const std::string bytes = std::string(1, '\0') + data.substr(index * 1024, 1024);
    return Tiger::hash(bytes.data(), bytes.size());
}

Digest node(const Digest& left, const Digest& right)
{
    std::string bytes(1, '\x01');
    bytes.append(left.begin(), left.end());
    bytes.append(right.begin(), right.end());
    return Tiger::hash(bytes.data(), bytes.size());
}

Digest treeOf(const std::string& data)
{
    TigerTree tree;
    tree.update(data.data(), data.size());
    return tree.finish();
}

std::string base32(const Digest& digest)
{
    return Base32::encode(digest.data(), digest.size());
}
} // namespace

TEST(TigerTreeTest, emptyDataHashesToTigerOfTheLeafPrefix)
{
    TigerTree tree;
    EXPECT_EQ(base32(tree.finish()), "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
}

TEST(TigerTreeTest, combinesLeavesLeftToRightAndPromotesTheOddNode)
{
    const std::string data = randomBytes(7 * 1024, 1);
    // L is 1-based. For 1025 bytes the second leaf holds one byte, so it is built from a 1025-byte
    // copy rather than from the full data. An odd last node is carried up unchanged: with 5
    // leaves, the fifth pairs only with the complete tree of the first four.
    auto L = [&](size_t i) { return leaf(data, i - 1); };
    const struct {
        size_t length;
        Digest root;
    } cases[] = {
        {1024, L(1)},
        {1025, node(L(1), leaf(data.substr(0, 1025), 1))},
        {3 * 1024, node(node(L(1), L(2)), L(3))},
        {5 * 1024, node(node(node(L(1), L(2)), node(L(3), L(4))), L(5))},
        {7 * 1024, node(node(node(L(1), L(2)), node(L(3), L(4))), node(node(L(5), L(6)), L(7)))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base32(treeOf(data.substr(0, c.length))), base32(c.root)) << c.length;
}

TEST(TigerTreeTest, rootDoesNotDependOnHowTheDataIsCut)
{
    const std::string data = randomBytes(37 * 1024 + 333, 2);
    const Digest expected = treeOf(data);
    std::mt19937 generator(3);
    for (int round = 0; round < 20; ++round) {
        TigerTree tree;
        size_t offset = 0;
        while (offset < data.size()) {
            // Pieces run from 0 to 2999 bytes, so both empty updates and pieces that cross leaf
            // boundaries occur; the last piece is cut to what remains.
            const size_t piece = std::min<size_t>(generator() % 3000, data.size() - offset);
            tree.update(data.data() + offset, piece);
            offset += piece;
        }
        ASSERT_EQ(base32(tree.finish()), base32(expected)) << "round " << round;
    }
}

TEST(TigerTreeTest, finishStartsANewTree)
{
    const std::string data = randomBytes(3000, 4);
    TigerTree tree;
    tree.update("junk", 4);
    tree.finish();
    tree.update(data.data(), data.size());
    EXPECT_EQ(base32(tree.finish()), base32(treeOf(data)));
}
