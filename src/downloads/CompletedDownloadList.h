#pragma once

#include <map>
#include <memory>
#include <string>

#include "TTHValue.h"

class DownloadInfo;

// One record per finished download, by TTH (ordered by its Base32 text), kept in the data
// folder's completed.xml, which is rewritten after every change. Owns its records.
// Engine loop only.
class CompletedDownloadList
{
public:
    using Map = std::map<TTHValue, DownloadInfo*>;

    // Loads completed.xml of the data folder.
    CompletedDownloadList();
    // Saves completed.xml and deletes the records.
    virtual ~CompletedDownloadList();
    CompletedDownloadList(const CompletedDownloadList&) = delete;
    CompletedDownloadList& operator=(const CompletedDownloadList&) = delete;

    DownloadInfo* find(const TTHValue& tth) const;
    // The list takes the record, in place of (and deleting) any record of its TTH; saved.
    void add(DownloadInfo* info);
    // The record leaves the list (the caller deletes it); saved. A record that is not the
    // one listed for its TTH leaves the listed one alone.
    void remove(DownloadInfo* info);
    // Written on the disk thread behind the jobs before it (at once without one). False
    // (logged) when completed.xml could not be written at once.
    bool save() const;
    // A save is not on disk yet.
    bool hasUnsavedChanges() const { return *m_writing != 0; }

    size_t size() const { return m_records.size(); }
    Map::const_iterator begin() const { return m_records.begin(); }
    Map::const_iterator end() const { return m_records.end(); }

    static std::string getPath();

private:
    void load();

    Map m_records;
    // Saves given to the disk thread and not yet reported back.
    std::shared_ptr<size_t> m_writing = std::make_shared<size_t>(0);
};
