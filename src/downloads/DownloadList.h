#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include "Path.h"
#include "TTHValue.h"
#include "downloads/ListEntry.h"
#include "downloads/ListStore.h"

class Download;
class DownloadSources;
class SimpleXML;
class XmlStreamWriter;

// The download queue in scheduling order (priority, highest first, then time added,
// oldest first) with an index by TTH, kept in "Incomplete/downloads.xml" together with
// each download's source nicks. Changes are saved together (ListStore): a burst of adds
// is a few writes, not one each, and a change appends the state of its download to the
// list's journal rather than writing the whole list. The memory-only stream download is
// queued but never written. The queue does not own its downloads: the manager deletes a
// download after taking it out. Engine loop only.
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
    // Saves a change the download made to itself (its name).
    void changed(Download* download);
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

    // An entry as stored, with its source nicks.
    struct Stored
    {
        ListEntry entry;
        std::vector<std::string> nicks;
    };
    // What a start reads, by TTH: the entries of downloads.xml (the first of each TTH)
    // with the journal's changes over them. `whole`: downloads.xml was read whole.
    static std::map<TTHValue, Stored> readStored(bool* whole = nullptr);

private:
    void load();
    // The nicks of the "Sources" child of the reader's current element.
    static void readNicks(SimpleXML& xml, std::vector<std::string>& nicks);
    // One entry read back: its source nicks, then its download.
    void take(const Stored& stored);
    // The data file of an entry: its "temp" path, or the final name when the finished
    // file was renamed before the lists were saved.
    static Path dataPathOf(const ListEntry& entry);
    // A plain name, and a data file right in a folder without "." or ".." steps that is
    // the download folder, below it, or holds that data file already.
    static bool isWritable(const ListEntry& entry, const Path& data);
    void sort();
    void build(XmlStreamWriter& xml) const;
    void writeEntry(XmlStreamWriter& xml, const Download& download) const;

    Queue m_queue;
    std::map<TTHValue, Download*> m_index;
    DownloadSources* m_sources;
    ListStore m_store;
};
