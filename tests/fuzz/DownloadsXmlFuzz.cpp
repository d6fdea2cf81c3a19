// Fuzzes downloads.xml as the queue reads it at start-up: whatever it holds, the queue
// comes out with one download per TTH, each of a size above 0, in scheduling order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "FuzzFolder.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadSources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    if (!FuzzFolder::staysInside(data, size))
        return 0;
    FuzzFolder::write(DownloadList::getPath(), data, size);
    DownloadSources sources;
    std::vector<Download*> queued;
    {
        DownloadList list(&sources);
        std::set<TTHValue> seen;
        const Download* previous = nullptr;
        for (Download* download : list) {
            if (!seen.insert(download->getTTH()).second || download->getSize() == 0
                || (previous && DownloadList::downloadOrder(download, previous)))
                std::abort();
            previous = download;
            queued.push_back(download);
        }
    }
    for (Download* download : queued)
        delete download;
    return 0;
}
