#pragma once

// Shared helpers of the virtual-file tests: a TTH, file bytes that depend on their
// offset, filling a chunk from them, and a sandboxed incomplete folder.

#include <cstdint>
#include <string>
#include <vector>

#include "DataPaths.h"
#include "Sandbox.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFileChunk.h"

namespace vftest
{
inline TTHValue tth(char last = 'Q')
{
    return TTHValue(std::string(38, 'B') + last);
}

// The byte the test file holds at an offset.
inline uint8_t byteAt(uint64_t offset)
{
    return static_cast<uint8_t>((offset * 131 + 7) >> 3);
}

inline std::string bytes(uint64_t offset, uint64_t length)
{
    std::string out(length, '\0');
    for (uint64_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(byteAt(offset + i));
    return out;
}

inline void fill(VirtualFileChunk* chunk)
{
    const std::string data = bytes(chunk->getOffset() + chunk->getFill(), chunk->getSize() - chunk->getFill());
    chunk->write(data.data(), data.size());
}

// Points the incomplete folder into the sandbox for the test's lifetime.
class IncompleteFolder
{
public:
    IncompleteFolder() : m_saved(incompletePath) { incompletePath = m_box.path() + "/Incomplete/"; }
    ~IncompleteFolder() { incompletePath = m_saved; }
    IncompleteFolder(const IncompleteFolder&) = delete;
    IncompleteFolder& operator=(const IncompleteFolder&) = delete;

    const Sandbox& box() const { return m_box; }
    std::string dataFile(const std::string& name = "film.avi.part") const { return m_box.path() + "/Downloads/" + name; }

private:
    Sandbox m_box;
    std::string m_saved;
};
} // namespace vftest
