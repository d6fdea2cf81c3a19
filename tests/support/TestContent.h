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

// The Base32 text of a TTH for item n: `filler` 34 times, then n in five Base32 digits,
// so that many made-up downloads each have a TTH of their own.
inline std::string numberedTTHText(int n, char filler = 'M')
{
    const char* base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text(34, filler);
    for (int i = 0; i < 5; ++i, n /= 32)
        text += base32[n % 32];
    return text;
}
