#pragma once

#include <cstddef>

// The resident set of this process (VmRSS), in KiB; 0 when it cannot be read.
size_t rssKiB();
