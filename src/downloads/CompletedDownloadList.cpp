/*
 * Keeps finished downloads keyed by TTH in a map of owned DownloadInfo pointers. The constructor
 * fills the map from completed.xml. add and remove change it and mark the ListStore changed, and
 * the store writes the map back through build(). The destructor saves before deleting the records,
 * so the file lists every one of them.
 */
#include "downloads/CompletedDownloadList.h"

#include "DataPaths.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "XmlStreamWriter.h"
#include "downloads/DownloadInfo.h"
#include "downloads/ListEntry.h"

CompletedDownloadList::CompletedDownloadList()
    : m_store(&CompletedDownloadList::getPath, [this](XmlStreamWriter& xml) { build(xml); })
{
    load();
}

CompletedDownloadList::~CompletedDownloadList()
{
    save();
    for (auto& record : m_records)
        delete record.second;
}

DownloadInfo* CompletedDownloadList::find(const TTHValue& tth) const
{
    auto record = m_records.find(tth);
    return record == m_records.end() ? nullptr : record->second;
}

void CompletedDownloadList::add(DownloadInfo* info)
{
    ASSERT(info);
    // operator[] creates an empty slot for a new TTH; an older record of that TTH is deleted, but
    // adding the same pointer again keeps it alive.
    DownloadInfo*& slot = m_records[info->getTTH()];
    if (slot != info)
        delete slot;
    slot = info;
    m_store.changed();
}

void CompletedDownloadList::remove(DownloadInfo* info)
{
    ASSERT(info);
    auto record = m_records.find(info->getTTH());
    // A different object with the same TTH is not this list's record, so nothing is removed and
    // nothing is saved.
    if (record == m_records.end() || record->second != info)
        return;
    m_records.erase(record);
    m_store.changed();
}

// <Downloads><Download tth="" size="" path="" name="" time_sec="" time_usec=""/>...</Downloads>
void CompletedDownloadList::build(XmlStreamWriter& xml) const
{
    xml.startTag("Downloads");
    for (const auto& record : m_records) {
        xml.startTag("Download");
        ListEntry::writeAttributes(xml, *record.second);
        ListEntry::writeTime(xml, record.second->getTimeAdded());
        xml.endTag();
    }
    xml.endTag();
}

void CompletedDownloadList::load()
{
    ListEntry::readFile(getPath(), [this](const ListEntry& entry, SimpleXML&) {
        // A finished file that was moved or deleted leaves the list, and so does a name that
        // is no plain file name (empty, it would name the folder itself).
        if (entry.size < 0 || !Path::isPlainFileName(entry.name)
            || !File::exists(entry.folder.getNativePath() + entry.name))
            return;
        // When the file lists a TTH twice, the first entry wins.
        if (m_records.count(entry.tth) != 0)
            return;
        // The size was checked to be non-negative above, so the cast to unsigned keeps its value.
        m_records.emplace(entry.tth, new DownloadInfo(entry.tth, entry.name, static_cast<uint64_t>(entry.size),
                                                      entry.folder, entry.timeAdded));
    });
}

std::string CompletedDownloadList::getPath()
{
    return dataPath + "completed.xml";
}
