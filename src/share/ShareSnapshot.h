#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CHash.h"
#include "share/PackedTTH.h"

class ShareIndex;
class ShareItem;

// A copy of the share tree, taken under the tree's lock, from which share.xml and the file
// lists are built and written without it: a big share or a slow disk then never holds up
// the engine thread's look-ups. Items come in walk order, each folder before its contents.
// It is taken while the tree and its index are alive, so it is kept small: 64 bytes an
// item with every name in one text, sized before it is filled (no growth slack).
struct ShareSnapshot
{
    struct Entry
    {
        int64_t size = 0;
        int64_t modified = 0;
        uint32_t nameStart = 0;    // in `texts`; the native path follows the name
        uint32_t nameLength = 0;
        uint32_t pathLength = 0;   // top-level items only
        uint32_t end = 0;          // index just past the item and everything below it
        PackedTTH tth;             // files only
        bool directory = false;
    };

    std::vector<Entry> entries;
    std::string texts;

    // The items with everything below them; with an index, it gets each item in the same
    // order. Under the tree's lock.
    static ShareSnapshot take(const CHash<ShareItem*>& items, ShareIndex* index);
    // Only these top-level items, in this order.
    static ShareSnapshot take(const std::vector<const ShareItem*>& tops, ShareIndex* index);

    std::string name(const Entry& entry) const { return texts.substr(entry.nameStart, entry.nameLength); }
    std::string nativePath(const Entry& entry) const
    {
        return texts.substr(entry.nameStart + entry.nameLength, entry.pathLength);
    }
    // What the copy holds on the heap.
    size_t heapBytes() const { return entries.capacity() * sizeof(Entry) + texts.capacity(); }

private:
    static void measure(const ShareItem& item, size_t& count, size_t& textBytes);
    void append(const ShareItem& item, ShareIndex* index);
};
