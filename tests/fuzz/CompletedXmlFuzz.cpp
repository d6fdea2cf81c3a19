// Fuzzes completed.xml as the completed list reads it at start-up: one entry per TTH,
// and what it keeps reads back the same after a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzFolder.h"
#include "downloads/CompletedDownloadList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    // The seeds' completed file, in the fuzz folder (the working folder).
    static const bool made = [] {
        FuzzFolder::write("done.avi", reinterpret_cast<const uint8_t*>("d"), 1);
        return true;
    }();
    (void)made;
    FuzzFolder::write(CompletedDownloadList::getPath(), data, size);
    size_t kept = 0;
    {
        CompletedDownloadList list;
        kept = list.size();
        if (!list.save())
            std::abort();
    }
    CompletedDownloadList again;
    if (again.size() != kept)
        std::abort();
    return 0;
}
