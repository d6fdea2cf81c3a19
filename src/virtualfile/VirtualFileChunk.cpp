/*
 * Holds one chunk's bytes. An unreleased chunk owns a buffer that write fills in order from the
 * front, read copies from once the chunk is full, and release frees. The merge constructor
 * replaces a gap-free run of released chunks with a single released chunk and deletes the
 * originals.
 */
#include "virtualfile/VirtualFileChunk.h"

#include <algorithm>
#include <cstring>

#include "Log.h"

VirtualFileChunk::VirtualFileChunk(VirtualFile* owner, uint64_t size, uint64_t offset, bool released)
    : m_size(size), m_offset(offset), m_fill(released ? size : 0), m_owner(owner), m_released(released)
{
    ASSERT(owner);
    ASSERT(size > 0);
    // No value-initialisation: a chunk of several MiB is written before it is ever read.
    if (!released)
        m_buffer.reset(new uint8_t[size]);
}

VirtualFileChunk::VirtualFileChunk(const std::vector<VirtualFileChunk*>& chunks)
    : m_size(0), m_offset(0), m_fill(0), m_owner(nullptr), m_released(true)
{
    ASSERT(!chunks.empty());
    m_owner = chunks.front()->m_owner;
    m_offset = chunks.front()->m_offset;
    uint64_t next = m_offset;
    for (VirtualFileChunk* chunk : chunks) {
        ASSERT(chunk->m_released);
        // Each chunk must start where the one before it ended; for example, 0+4 followed by 4+6
        // becomes one chunk 0+10.
        ASSERT(chunk->m_offset == next);
        next = chunk->getEnd();
        m_size += chunk->m_size;
    }
    m_fill = m_size;
    for (VirtualFileChunk* chunk : chunks)
        delete chunk;
}

VirtualFileChunk::~VirtualFileChunk() = default;

bool VirtualFileChunk::write(const void* bytes, uint64_t length)
{
    ASSERT(!m_released);
    // Comparing against size - fill cannot overflow. With size 8 and fill 6, a length of 3 is
    // refused and nothing is copied.
    if (length > m_size - m_fill)
        return false;
    if (length > 0)
        std::memcpy(m_buffer.get() + m_fill, bytes, length);
    m_fill += length;
    return true;
}

uint64_t VirtualFileChunk::read(void* destination, uint64_t offset, uint64_t length) const
{
    ASSERT(isFull() && !m_released);
    ASSERT(offset < m_size);
    const uint64_t n = std::min(length, m_size - offset);
    std::memcpy(destination, m_buffer.get() + offset, n);
    return n;
}

uint8_t* VirtualFileChunk::getBuffer() const
{
    ASSERT(!m_released);
    return m_buffer.get();
}

void VirtualFileChunk::release()
{
    ASSERT(isFull());
    m_buffer.reset();
    m_released = true;
}
