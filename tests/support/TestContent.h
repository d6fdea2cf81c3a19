#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `size` bytes of numbered text lines that differ with `seed`: file content whose pieces
// never repeat, so a chunk from the wrong offset never compares equal.
inline std::string makeContent(size_t size, uint32_t seed = 0)
{
    std::string content;
    content.reserve(size + 32);
    for (uint32_t i = 0; content.size() < size; ++i)
        content += "block " + std::to_string((i + seed) * 2654435761u) + "\n";
    content.resize(size);
    return content;
}
