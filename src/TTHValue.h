#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class Path;

// A file's Tiger tree hash carried as its Base32 text (24 bytes -> 39 characters). The
// text of 39 'A' is the empty value and never valid. Comparison, order and hashing use
// the text alone, byte by byte.
class TTHValue
{
public:
    static constexpr size_t Base32Length = 39;

    // The empty value, not valid.
    TTHValue();
    // Valid when the text is 39 characters of the Base32 alphabet (upper case) and not the
    // empty value. Anything else gives the empty value: texts come from peers, pages and
    // stored files, and name side files on disk.
    explicit TTHValue(const std::string& base32);
    virtual ~TTHValue() = default;
    TTHValue(const TTHValue&) = default;
    TTHValue& operator=(const TTHValue&) = default;

    const std::string& toBase32() const { return m_base32; }
    bool isValid() const { return m_valid; }

    bool operator<(const TTHValue& other) const { return m_base32 < other.m_base32; }
    bool operator==(const TTHValue& other) const { return m_base32 == other.m_base32; }
    bool operator!=(const TTHValue& other) const { return m_base32 != other.m_base32; }

private:
    std::string m_base32;
    bool m_valid;
};

namespace std
{
template <>
struct hash<TTHValue>
{
    size_t operator()(const TTHValue& tth) const noexcept { return hash<string>()(tth.toBase32()); }
};
} // namespace std

// Asked between blocks of a long hash; false stops it.
using HashProgress = std::function<bool()>;

// The TTH of the file's first `size` bytes (-1: the size it has when opened). Only
// regular files are hashed: a FIFO, socket or device, a path that cannot be opened, a
// read error, a file shorter than the size and a stop asked through keepGoing throw
// TTHValueException("TTH calculate failed").
TTHValue calculateTTH(const Path& file);
TTHValue calculateTTH(const Path& file, int64_t size, const HashProgress& keepGoing);
