#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include "Path.h"
#include "TTHValue.h"

struct event;
class Download;
class DownloadSources;
class Poller;
class SimpleXML;
struct ListEntry;

// The download queue in scheduling order (priority, highest first, then time added,
// oldest first) with an index by TTH, kept in "Incomplete/downloads.xml" together with
// each download's source nicks. Additions and priority changes are written together,
// SaveDelay after the first of them (a burst of 300 adds is a few writes, not 300); a
// removal is written at once, so that a finished download never stays listed beside its
// completed.xml record. The memory-only stream download is queued but never written.
// The queue does not own its downloads: the manager deletes a download after taking it
// out. Engine loop only.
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
    static constexpr timeval SaveDelay {0, 100000};

    // The loop of the delayed saves; without one every change is saved at once.
    void setPoller(Poller* poller);
    // The TTH must not be queued yet. Saved soon unless the download is memory-only.
    void add(Download* download);
    // Saved at once, with any change that waits.
    void remove(Download* download);
    // Re-sorts and saves soon (unless memory-only) when the priority changes.
    void setPriority(Download* download, int32_t priority);
    // Gives the disk thread what waits for the delayed save; nothing when all is given.
    void flushSave();
    // A change waits for its save, or a save is not on disk yet.
    bool hasUnsavedChanges() const { return m_unsaved || *m_writing != 0; }
    // Written on the disk thread behind the jobs before it (at once without one). False
    // (logged) when downloads.xml could not be written at once.
    bool save();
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
    void saveSoon();
    static void onSaveTimer(int, short, void* arg);

    Queue m_queue;
    Poller* m_poller = nullptr;
    event* m_saveTimer = nullptr;
    bool m_unsaved = false;
    // Saves given to the disk thread and not yet reported back.
    std::shared_ptr<size_t> m_writing = std::make_shared<size_t>(0);
    std::map<TTHValue, Download*> m_index;
    DownloadSources* m_sources;
};
