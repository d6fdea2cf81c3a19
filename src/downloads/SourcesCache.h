#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "downloads/LruCache.h"

// The nicks seen in search results for one TTH, and when the entry was made (loop clock).
struct CachedSources
{
    std::vector<std::string> nicks;   // each once, in arrival order
    timeval time {0, 0};
};

// The download manager's memory of who answered for which TTH, whether or not the file is
// queued: the most recent 1000 TTHs, kept across restarts in sources_cache.xml. A download
// added within 300 s of the last answer for its TTH takes the nicks as sources. Engine
// loop only.
class SourcesCache
{
public:
    static constexpr size_t Capacity = 1000;
    static constexpr int64_t MaxAgeSeconds = 300;
    // Nicks kept for one TTH, the latest ones: anyone can answer a search, by UDP too.
    static constexpr size_t MaxNicks = 100;

    SourcesCache() = default;

    // Adds the nick to the TTH's entry, or makes a new entry; either way the entry's time
    // becomes `now` (its place stays). An empty TTH text or nick is not kept.
    void cacheSource(const std::string& tthText, const std::string& nick, const timeval& now);
    // For a download being added: the nicks of an entry younger than 300 s, which becomes
    // the most recent; an older entry is removed and nothing returned.
    std::vector<std::string> takeRecentSources(const std::string& tthText, const timeval& now);
    // For the queue at start: the nicks of the entry whatever its age; it becomes recent.
    std::vector<std::string> getSources(const std::string& tthText);

    // Writes every entry, least recent first, so that a load restores the order. False
    // (logged) when the file cannot be written; the old file then stays.
    bool save(const std::string& path) const;
    // Puts every entry of the file, stamped with `now`, the last of the file becoming the
    // most recent. Failures (a missing file included) are logged as "Load cache failed: ";
    // the entries read before stay.
    void load(const std::string& path, const timeval& now);

    const LruCache<CachedSources>& getCache() const { return m_cache; }
    // The data folder's sources_cache.xml.
    static std::string getDefaultPath();

private:
    LruCache<CachedSources> m_cache {Capacity};
};
