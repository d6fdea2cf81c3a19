#pragma once

#include <cstdint>
#include <string>

#include "Path.h"
#include "TTHValue.h"

// The copy of one shared file or folder that searches and TTH look-ups return, so that
// callers never hold pointers into the tree.
struct SharedFileRecord
{
    Path path;              // on disk; its kind tells a folder from a file
    std::string name;       // tree path: the lower-cased names joined by "/"
    int64_t size = 0;       // a folder's total
    TTHValue tth;           // empty for folders
};
