/*
 * Keeps, for each TTH text, the few nicks recently seen as its sources and when they were last
 * seen. cacheSource adds a nick once and restamps the entry. takeRecentSources hands the nicks
 * back only while the entry is younger than MaxAgeSeconds, and drops a stale entry. save and load
 * carry the entries and their recency order through an XML file, but not their times.
 */
#include "downloads/SourcesCache.h"

#include <algorithm>

#include "DataPaths.h"
#include "Exception.h"
#include "Log.h"
#include "SimpleXML.h"
#include "downloads/XmlFile.h"

namespace
{
void appendOnce(std::vector<std::string>& nicks, const std::string& nick)
{
    // A repeated nick is ignored, so it never pushes out another. At MaxNicks the oldest, at the
    // front, goes: with MaxNicks held, a new nick removes nicks[0].
    if (nick.empty() || std::find(nicks.begin(), nicks.end(), nick) != nicks.end())
        return;
    if (nicks.size() >= SourcesCache::MaxNicks)
        nicks.erase(nicks.begin());
    nicks.push_back(nick);
}
} // namespace

void SourcesCache::cacheSource(const std::string& tthText, const std::string& nick, const timeval& now)
{
    if (nick.empty())
        return;
    // peek leaves the recency order as it is; the put that follows keeps the entry's place.
    if (const CachedSources* cached = m_cache.peek(tthText)) {
        // Seen again just now: as fresh as the answer, whenever it was first seen.
        CachedSources updated = *cached;
        appendOnce(updated.nicks, nick);
        updated.time = now;
        m_cache.put(tthText, updated);
        return;
    }
    m_cache.put(tthText, CachedSources {{nick}, now});
}

std::vector<std::string> SourcesCache::takeRecentSources(const std::string& tthText, const timeval& now)
{
    const CachedSources* cached = m_cache.get(tthText);
    if (!cached)
        return {};
    // Whole seconds, computed as signed 64-bit values. An entry seen at 100 and asked for at 100 +
    // MaxAgeSeconds is removed.
    if (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(cached->time.tv_sec) < MaxAgeSeconds)
        return cached->nicks;
    m_cache.remove(tthText);
    return {};
}

std::vector<std::string> SourcesCache::getSources(const std::string& tthText)
{
    const CachedSources* cached = m_cache.get(tthText);
    return cached ? cached->nicks : std::vector<std::string>();
}

// <Cache><File TTH="..."><Nicks><Nick>nick</Nick>...</Nicks></File>...</Cache>
bool SourcesCache::save(const std::string& path) const
{
    SimpleXML xml;
    xml.addTag("Cache");
    xml.stepIn();
    // Least recent first: load puts each entry in turn, and a new key goes to the front, so the
    // last one read ends up most recent.
    for (auto element = m_cache.rbegin(); element != m_cache.rend(); ++element) {
        xml.addTag("File");
        xml.addChildAttrib("TTH", element->key);
        xml.stepIn();
        xml.addTag("Nicks");
        xml.stepIn();
        for (const std::string& nick : element->value.nicks)
            xml.addTag("Nick", nick);
        xml.stepOut();
        xml.stepOut();
    }
    xml.stepOut();
    return XmlFile::save(path, xml);
}

void SourcesCache::load(const std::string& path, const timeval& now)
{
    try {
        SimpleXML xml;
        XmlFile::load(path, xml);
        if (!xml.findChild("Cache"))
            return;
        xml.stepIn();
        while (xml.findChild("File")) {
            CachedSources entry;
            // The file holds no times, so every loaded entry counts as seen at load time.
            entry.time = now;
            const std::string key = xml.getChildAttrib("TTH");
            xml.stepIn();
            if (xml.getNextChild() && xml.getChildName() == "Nicks") {
                xml.stepIn();
                // An empty or repeated nick could never be a source: the file is not
                // trusted to hold only what this cache writes.
                while (xml.findChild("Nick"))
                    appendOnce(entry.nicks, xml.getChildData());
                xml.stepOut();
            }
            xml.stepOut();
            // An entry without a Nicks child is still put, with no nicks.
            m_cache.put(key, entry);
        }
    } catch (const Exception& e) {
        LOG_ERROR("Load cache failed: " << e.getError());
    }
}

std::string SourcesCache::getDefaultPath()
{
    return dataPath + "sources_cache.xml";
}
