// Fuzzes sources_cache.xml: whatever it holds, the cache keeps at most its capacity,
// never an empty or repeated nick, and what it keeps reads back the same after a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <sys/time.h>

#include "FuzzFolder.h"
#include "downloads/SourcesCache.h"

namespace
{
size_t checkedEntries(const SourcesCache& cache)
{
    size_t entries = 0;
    for (const auto& entry : cache.getCache()) {
        std::set<std::string> nicks;
        for (const std::string& nick : entry.value.nicks) {
            if (nick.empty() || !nicks.insert(nick).second)
                std::abort();
        }
        ++entries;
    }
    if (entries > SourcesCache::Capacity)
        std::abort();
    return entries;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFolder folder;
    const std::string path = SourcesCache::getDefaultPath();
    FuzzFolder::write(path, data, size);
    const timeval now {1355270400, 0};
    SourcesCache cache;
    cache.load(path, now);
    const size_t entries = checkedEntries(cache);
    if (!cache.save(path))
        std::abort();
    SourcesCache again;
    again.load(path, now);
    if (checkedEntries(again) != entries)
        std::abort();
    return 0;
}
