#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class VirtualFile;

// One piece of a virtual file: its bytes in one buffer while it fills, or "released"
// once they are in the data file. A chunk is full when fill equals size.
class VirtualFileChunk
{
public:
    // An unreleased chunk gets a buffer of its size and fill 0; a released one no buffer
    // and fill = size.
    VirtualFileChunk(VirtualFile* owner, uint64_t size, uint64_t offset, bool released);
    // Merges released chunks that follow each other without a gap into one released
    // chunk, and deletes them.
    explicit VirtualFileChunk(const std::vector<VirtualFileChunk*>& chunks);
    virtual ~VirtualFileChunk();
    VirtualFileChunk(const VirtualFileChunk&) = delete;
    VirtualFileChunk& operator=(const VirtualFileChunk&) = delete;

    // Appends at the fill position; false (nothing written) past the size.
    bool write(const void* bytes, uint64_t length);
    // Copies min(length, size - offset) bytes from a full, unreleased chunk; the count.
    uint64_t read(void* destination, uint64_t offset, uint64_t length) const;
    // The buffer of an unreleased chunk (getSize() bytes).
    uint8_t* getBuffer() const;
    void release();

    VirtualFile* getOwner() const { return m_owner; }
    uint64_t getSize() const { return m_size; }
    uint64_t getOffset() const { return m_offset; }
    uint64_t getEnd() const { return m_offset + m_size; }
    uint64_t getFill() const { return m_fill; }
    bool isFull() const { return m_fill == m_size; }
    bool isInUse() const { return m_inUse; }
    void setInUse(bool inUse) { m_inUse = inUse; }
    bool isReleased() const { return m_released; }
    // Full and on its way to the data file: its buffer is read by the disk thread, and
    // stays until the write is done.
    bool isStoring() const { return m_storing; }
    void setStoring(bool storing) { m_storing = storing; }

private:
    std::unique_ptr<uint8_t[]> m_buffer;
    uint64_t m_size;
    uint64_t m_offset;
    uint64_t m_fill;
    VirtualFile* m_owner;
    bool m_inUse = false;
    bool m_storing = false;
    bool m_released;
};
