#include "TTHValue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>
#include <memory>

#include "Base32.h"
#include "Exception.h"
#include "File.h"
#include "Path.h"
#include "TigerTree.h"

namespace
{
// Large reads keep the system-call cost far below the hashing cost; small files get a
// buffer of their own size.
constexpr size_t ReadBlock = 1 << 20;

// The error stream takes each line in one write, so lines of two hashing threads never mix.
void printError(const std::string& line)
{
    std::cerr << line;
}

bool hashFile(const std::string& path, int64_t expectedSize, const HashProgress& keepGoing, std::string& base32)
{
    try {
        // Opened non-blocking and checked with fstat: a FIFO, socket or device is refused
        // instead of blocking the hashing thread for ever.
        File file(path, File::Read, File::Open, File::RegularOnly);
        // Exactly the size the caller saw (or the file has now), never "to the end": a
        // file that grows is hashed as it was, and a pseudo file that streams without end
        // cannot keep the thread reading.
        const int64_t size = expectedSize >= 0 ? expectedSize : file.getSize();
        if (size < 0)
            throw FileException("Size unknown", 0);
        const size_t bufferSize = static_cast<uint64_t>(size) < ReadBlock
                                      ? std::max(static_cast<size_t>(size), TigerTree::LeafSize)
                                      : ReadBlock;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
        TigerTree tree;
        uint64_t left = static_cast<uint64_t>(size);
        while (left > 0) {
            if (keepGoing && !keepGoing()) {
                printError(path + ": hashing stopped\n");
                return false;
            }
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, bufferSize));
            size_t length = wanted;
            file.read(buffer.get(), length);
            // File::read fills the buffer unless the end of the file came first.
            if (length < wanted)
                throw FileException("File is shorter than its size", 0);
            tree.update(buffer.get(), length);
            left -= length;
        }
        const Tiger::Digest root = tree.finish();
        base32 = Base32::encode(root.data(), root.size());
        return true;
    } catch (const FileException& e) {
        printError(path + ": " + e.getError() + "\n");
        return false;
    }
}
} // namespace

TTHValue::TTHValue() : m_base32(Base32Length, 'A'), m_valid(false) {}

TTHValue::TTHValue(const std::string& base32) : TTHValue()
{
    const bool isEmptyText = base32.find_first_not_of('A') == std::string::npos;
    if (base32.size() == Base32Length && !isEmptyText && Base32::isAlphabet(base32)) {
        m_base32 = base32;
        m_valid = true;
    }
}

TTHValue calculateTTH(const Path& file)
{
    return calculateTTH(file, -1, HashProgress());
}

TTHValue calculateTTH(const Path& file, int64_t size, const HashProgress& keepGoing)
{
    // Linux file names are UTF-8 already: the native form is opened as it is.
    const std::string& path = file.getNativePath();
    std::string base32;
    bool hashed = false;
    if (path.size() > PATH_MAX)
        printError(path + ": " + systemErrorText(ENAMETOOLONG) + "\n");
    else
        hashed = hashFile(path, size, keepGoing, base32);
    if (!hashed) {
        printError("Error: TTH calculate failed.\n");
        throw TTHValueException("TTH calculate failed");
    }
    return TTHValue(base32);
}
