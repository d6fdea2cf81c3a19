#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "share/PackedTTH.h"

// A copy of the share tree, taken under the tree's lock, from which share.xml and the file
// lists are built and written without it: a big share or a slow disk then never holds up
// the engine thread's look-ups. Items come in walk order, each folder before its contents.
struct ShareSnapshot
{
    struct Entry
    {
        std::string name;
        std::string nativePath;   // top-level items only
        PackedTTH tth;            // files only
        int64_t size = 0;
        int64_t modified = 0;
        size_t end = 0;           // index just past the item and everything below it
        bool directory = false;
    };

    std::vector<Entry> entries;
};
