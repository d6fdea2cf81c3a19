#include "TigerTree.h"

#include <algorithm>
#include <cstring>

TigerTree::TigerTree() = default;

Tiger::Digest TigerTree::leafHash(const void* data, size_t length)
{
    return Tiger::hashWithPrefix(0x00, data, length);
}

Tiger::Digest TigerTree::nodeHash(const Tiger::Digest& left, const Tiger::Digest& right)
{
    uint8_t pair[2 * Tiger::DigestSize];
    std::memcpy(pair, left.data(), Tiger::DigestSize);
    std::memcpy(pair + Tiger::DigestSize, right.data(), Tiger::DigestSize);
    return Tiger::hashWithPrefix(0x01, pair, sizeof(pair));
}

void TigerTree::addLeaf(const Tiger::Digest& leaf)
{
    m_stack[m_depth++] = leaf;
    ++m_leaves;
    // Each trailing zero bit of the leaf count closes one complete subtree.
    for (uint64_t count = m_leaves; (count & 1) == 0; count >>= 1) {
        m_stack[m_depth - 2] = nodeHash(m_stack[m_depth - 2], m_stack[m_depth - 1]);
        --m_depth;
    }
}

void TigerTree::update(const void* data, size_t length)
{
    // A full leaf hashes the same whether or not it is the file's last one.
    m_partial.feed(static_cast<const uint8_t*>(data), length, [this](const uint8_t* leaves, size_t count) {
        constexpr size_t Batch = 64;
        Tiger::Digest digests[Batch];
        for (size_t done = 0; done < count; done += Batch) {
            const size_t n = std::min(Batch, count - done);
            Tiger::hashConsecutiveWithPrefix(0x00, leaves + done * LeafSize, LeafSize, n, digests);
            for (size_t i = 0; i < n; ++i)
                addLeaf(digests[i]);
        }
    });
}

Tiger::Digest TigerTree::finish()
{
    if (m_partial.size() > 0 || m_leaves == 0)
        addLeaf(leafHash(m_partial.data(), m_partial.size()));
    // The right-hand, deeper subtrees join their left neighbours from the top down.
    while (m_depth > 1) {
        m_stack[m_depth - 2] = nodeHash(m_stack[m_depth - 2], m_stack[m_depth - 1]);
        --m_depth;
    }
    const Tiger::Digest root = m_stack[0];
    m_depth = 0;
    m_leaves = 0;
    m_partial.clear();
    return root;
}
