// Fuzzes downloads.xml and its journal as the queue reads them at start-up (the input is
// the list, then after a "\n%%\n" line the journal): whatever they hold, the queue comes
// out with one download per TTH, each of a size above 0, in scheduling order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "FuzzFolder.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadSources.h"
#include "downloads/ListJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    if (!FuzzFolder::staysInside(data, size))
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\n%%\n");
    const std::string list = input.substr(0, split);
    FuzzFolder::write(DownloadList::getPath(), reinterpret_cast<const uint8_t*>(list.data()), list.size());
    const std::string journalPath = ListJournal::pathOf(DownloadList::getPath());
    if (split == std::string::npos) {
        std::remove(journalPath.c_str());
    } else {
        const std::string journal = input.substr(split + 4);
        FuzzFolder::write(journalPath, reinterpret_cast<const uint8_t*>(journal.data()), journal.size());
    }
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
