#pragma once

#include <cstddef>
#include <cstdint>

#include "BlockBuffer.h"
#include "Tiger.h"

// The THEX Tiger tree, built in one pass: leaves of 1024 bytes hashed as Tiger(0x00 + leaf),
// inner nodes as Tiger(0x01 + left + right), a node without a partner moves up unchanged.
// Memory is one digest per level, whatever the data's size.
class TigerTree
{
public:
    static constexpr size_t LeafSize = 1024;

    TigerTree();

    // Data may come in pieces of any size; the leaves are cut the same way.
    void update(const void* data, size_t length);
    // The root; Tiger(0x00) when no byte came. The tree starts over afterwards.
    Tiger::Digest finish();

    static Tiger::Digest leafHash(const void* data, size_t length);
    static Tiger::Digest nodeHash(const Tiger::Digest& left, const Tiger::Digest& right);

private:
    void addLeaf(const Tiger::Digest& leaf);

    // Roots of complete subtrees that wait for a right-hand partner, the larger ones below;
    // their sizes are the set bits of the leaf count, so 64 levels always suffice.
    Tiger::Digest m_stack[64];
    size_t m_depth = 0;
    uint64_t m_leaves = 0;
    BlockBuffer<LeafSize> m_partial;
};
