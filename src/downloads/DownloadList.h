#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include "Path.h"
#include "TTHValue.h"
#include "downloads/ListStore.h"

class Download;
class DownloadSources;
class SimpleXML;
class XmlStreamWriter;
struct ListEntry;

// The download queue in scheduling order (priority, highest first, then time added,
// oldest first) with an index by TTH, kept in "Incomplete/downloads.xml" together with
// each download's source nicks. Changes are saved together (ListStore): a burst of adds
// is a few writes, not one each. The memory-only stream download is queued but never
// written. The queue does not own its downloads: the manager deletes a download after
// taking it out. Engine loop only.
class DownloadList
{
public:
    using Queue = std::vector<Download*>;

    // Loads downloads.xml of the incomplete folder; the source nicks read with each entry
    // go to `sources`, which must outlive the list.
    explicit DownloadList(DownloadSources* sources);
    virtual ~DownloadList() = default;
    DownloadList(const DownloadList&) = delete;
    DownloadList& operator=(const DownloadList&) = delete;

    Download* find(const TTHValue& tth) const;

    // The TTH must not be queued yet. Saved unless the download is memory-only.
    void add(Download* download);
    void remove(Download* download);
    // Re-sorts and saves (unless memory-only) when the priority changes.
    void setPriority(Download* download, int32_t priority);
    // Writes the whole list now. False (logged) when a save written at once failed.
    bool save() { return m_store.save(); }
    // Its saves: whether they are stored, waiting for them.
    ListStore& getStore() { return m_store; }
    const ListStore& getStore() const { return m_store; }
    // Saves, then forgets every download.
    void clear();

    Queue::const_iterator begin() const { return m_queue.begin(); }
    Queue::const_iterator end() const { return m_queue.end(); }
    size_t size() const { return m_queue.size(); }
    bool empty() const { return m_queue.empty(); }

    // a before b: higher priority, or the same priority and added earlier.
    static bool downloadOrder(const Download* a, const Download* b);
    static std::string getPath();

private:
    void load();
    // One entry of downloads.xml: its source nicks, then its download.
    void take(const ListEntry& entry, SimpleXML& xml);
    // The data file of an entry: its "temp" path, or the final name when the finished
    // file was renamed before the lists were saved.
    static Path dataPathOf(const ListEntry& entry);
    // A plain name, and a data file right in a folder without "." or ".." steps that is
    // the download folder, below it, or holds that data file already.
    static bool isWritable(const ListEntry& entry, const Path& data);
    void sort();
    void build(XmlStreamWriter& xml) const;

    Queue m_queue;
    std::map<TTHValue, Download*> m_index;
    DownloadSources* m_sources;
    ListStore m_store;
};
