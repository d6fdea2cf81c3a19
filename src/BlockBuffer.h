#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Cuts a byte stream that arrives in pieces of any size into whole blocks of Size bytes.
// Whole blocks are handed over straight from the caller's data, in runs; only a block
// split between two pieces is copied. The unfinished rest waits here.
template <size_t Size>
class BlockBuffer
{
public:
    // Calls onBlocks(pointer, count) for each run of `count` whole blocks.
    template <class OnBlocks>
    void feed(const uint8_t* data, size_t length, OnBlocks&& onBlocks)
    {
        if (length == 0)
            return;
        if (m_length > 0) {
            const size_t take = std::min(length, Size - m_length);
            std::memcpy(m_data + m_length, data, take);
            m_length += take;
            data += take;
            length -= take;
            if (m_length < Size)
                return;
            onBlocks(static_cast<const uint8_t*>(m_data), size_t{1});
            m_length = 0;
        }
        if (length >= Size)
            onBlocks(data, length / Size);
        m_length = length % Size;
        std::memcpy(m_data, data + length - m_length, m_length);
    }

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_length; }
    void clear() { m_length = 0; }

private:
    uint8_t m_data[Size];
    size_t m_length = 0;
};
