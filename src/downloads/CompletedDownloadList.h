#pragma once

#include <map>
#include <memory>
#include <string>

#include "TTHValue.h"
#include "downloads/ListStore.h"

class DownloadInfo;
class XmlStreamWriter;

// One record per finished download, by TTH (ordered by its Base32 text), kept in the data
// folder's completed.xml, which is rewritten after changes (ListStore). Owns its records.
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
    // Writes the whole list now. False (logged) when a save written at once failed.
    bool save() { return m_store.save(); }
    // Its saves: whether they are stored, waiting for them.
    ListStore& getStore() { return m_store; }
    const ListStore& getStore() const { return m_store; }

    size_t size() const { return m_records.size(); }
    Map::const_iterator begin() const { return m_records.begin(); }
    Map::const_iterator end() const { return m_records.end(); }

    static std::string getPath();

private:
    void load();
    void build(XmlStreamWriter& xml) const;

    Map m_records;
    ListStore m_store;
};
