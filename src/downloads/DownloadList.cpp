#include "downloads/DownloadList.h"

#include <algorithm>

#include "DataPaths.h"
#include "File.h"
#include "Log.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "XmlStreamWriter.h"
#include "downloads/Download.h"
#include "downloads/DownloadSources.h"
#include "downloads/ListEntry.h"
#include "downloads/ListJournal.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace
{
// A journal record of a download taken out of the queue.
constexpr const char* RemovedElement = "Removed";
}   // namespace

DownloadList::DownloadList(DownloadSources* sources)
    : m_sources(sources), m_store(&DownloadList::getPath, [this](XmlStreamWriter& xml) { build(xml); })
{
    ASSERT(sources);
    load();
}

Download* DownloadList::find(const TTHValue& tth) const
{
    auto queued = m_index.find(tth);
    return queued == m_index.end() ? nullptr : queued->second;
}

void DownloadList::add(Download* download)
{
    ASSERT(download && m_index.count(download->getTTH()) == 0);
    m_index.emplace(download->getTTH(), download);
    // In its place: a sort of the whole queue for each add grew with the queue.
    m_queue.insert(std::upper_bound(m_queue.begin(), m_queue.end(), download, &DownloadList::downloadOrder),
                   download);
    changed(download);
}

void DownloadList::remove(Download* download)
{
    ASSERT(download);
    auto queued = m_index.find(download->getTTH());
    if (queued != m_index.end() && queued->second == download)
        m_index.erase(queued);
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), download), m_queue.end());
    if (!download->isMemoryOnly()) {
        m_store.changed([download](XmlStreamWriter& xml) {
            xml.startTag(RemovedElement);
            xml.addAttrib("tth", download->getTTH().toBase32());
            xml.endTag();
        });
    }
}

void DownloadList::changed(Download* download)
{
    if (!download->isMemoryOnly())
        m_store.changed([this, download](XmlStreamWriter& xml) { writeEntry(xml, *download); });
}

void DownloadList::setPriority(Download* download, int32_t priority)
{
    ASSERT(download);
    if (download->getPriority() == priority)
        return;
    download->setPriority(priority);
    sort();
    changed(download);
}

// <Downloads>
//   <Download tth="" size="" path="" name="" temp="" priority="" time_sec="" time_usec="">
//     <Sources><Nick>nick</Nick>...</Sources>
//   </Download>...
// </Downloads>
void DownloadList::build(XmlStreamWriter& xml) const
{
    xml.startTag("Downloads");
    for (const Download* download : m_queue) {
        if (!download->isMemoryOnly())
            writeEntry(xml, *download);
    }
    xml.endTag();
}

void DownloadList::writeEntry(XmlStreamWriter& xml, const Download& download) const
{
    xml.startTag("Download");
    ListEntry::writeAttributes(xml, download);
    xml.addAttrib("temp", download.getDataPath().getNativePath());
    xml.addAttrib("priority", Download::getPriorityName(download.getPriority()));
    ListEntry::writeTime(xml, download.getTimeAdded());
    xml.startTag("Sources");
    for (const std::string& nick : m_sources->getSources(download.getTTH())) {
        xml.startTag("Nick");
        xml.setData(nick);
        xml.endTag();
    }
    xml.endTag();
    xml.endTag();
}

void DownloadList::clear()
{
    save();
    m_index.clear();
    m_queue.clear();
}

bool DownloadList::downloadOrder(const Download* a, const Download* b)
{
    if (a->getPriority() != b->getPriority())
        return a->getPriority() > b->getPriority();
    const timeval& ta = a->getTimeAdded();
    const timeval& tb = b->getTimeAdded();
    if (ta.tv_sec != tb.tv_sec)
        return ta.tv_sec < tb.tv_sec;
    return ta.tv_usec < tb.tv_usec;
}

std::string DownloadList::getPath()
{
    return incompletePath + "downloads.xml";
}

void DownloadList::sort()
{
    std::sort(m_queue.begin(), m_queue.end(), &DownloadList::downloadOrder);
}

std::map<TTHValue, DownloadList::Stored> DownloadList::readStored(bool* whole)
{
    std::map<TTHValue, Stored> entries;
    const bool read = ListEntry::readFile(getPath(), [&entries](const ListEntry& entry, SimpleXML& xml) {
        Stored& stored = entries.try_emplace(entry.tth, Stored {entry, {}}).first->second;
        readNicks(xml, stored.nicks);
    });
    ListJournal::read(getPath(), [&entries](SimpleXML& xml) {
        const ListEntry entry = ListEntry::read(xml);
        if (!entry.tth.isValid())
            return;
        if (xml.getChildName() == RemovedElement) {
            entries.erase(entry.tth);
            return;
        }
        if (xml.getChildName() != "Download")
            return;
        Stored& stored = entries.try_emplace(entry.tth, Stored {entry, {}}).first->second;
        stored.entry = entry;
        readNicks(xml, stored.nicks);
    });
    if (whole)
        *whole = read;
    return entries;
}

void DownloadList::load()
{
    bool whole = false;
    for (const auto& [tth, stored] : readStored(&whole))
        take(stored);
    // A reading cut short keeps what it took, in order; only a whole one is written back.
    sort();
    if (whole)
        save();
}

void DownloadList::readNicks(SimpleXML& xml, std::vector<std::string>& nicks)
{
    xml.stepIn();
    if (xml.getNextChild() && xml.getChildName() == "Sources") {
        xml.stepIn();
        while (xml.findChild("Nick"))
            nicks.push_back(xml.getChildData());
        xml.stepOut();
    }
    xml.stepOut();
}

Path DownloadList::dataPathOf(const ListEntry& entry)
{
    const Path temp(entry.temp, Path::File);
    Path final = entry.folder;
    final.appendFile(entry.name);
    const std::string part = entry.temp.empty() ? final.getNativePath() + ".part" : temp.getNativePath();
    // Stopped between the rename to the final name and the save of the lists: the data is
    // under the final name now, and the side file that survives the rename says whether
    // it is all there.
    const bool renamed = !File::exists(part) && File::getSizeOf(final.getNativePath()) == entry.size
        && File::exists(VirtualFileSerializer::getPath(entry.tth));
    return renamed ? final : temp;
}

bool DownloadList::isWritable(const ListEntry& entry, const Path& given)
{
    Path data = given;
    if (data.getPath().size() <= 1) {   // none given: the download names it
        data = entry.folder;
        data.appendFile(entry.name + ".part");
    }
    // The list is outside input: opening a download creates its data file and folder.
    if (!Path::isPlainFileName(entry.name) || !entry.folder.isDirect() || !data.isDirect()
        || data.getParent() != entry.folder)
        return false;
    // A folder other than the download folder once was it: its download made the data
    // file there when it was added.
    const Path downloads(Settings::getInstance()->get(Settings::StrSetting::DownloadDirectory), Path::Directory);
    return entry.folder == downloads || downloads.isParentOf(entry.folder) || File::exists(data.getNativePath());
}

void DownloadList::take(const Stored& stored)
{
    const ListEntry& entry = stored.entry;
    for (const std::string& nick : stored.nicks) {
        // An empty nick can never be asked for the file.
        if (!nick.empty())
            m_sources->addSource(entry.tth, nick);
    }
    if (entry.size <= 0) {
        LOG_WARN("Download without a size skipped " << entry.tth.toBase32());
        return;
    }
    const Path data = dataPathOf(entry);
    if (!isWritable(entry, data)) {
        LOG_WARN("Download naming a file it may not write skipped " << entry.tth.toBase32());
        return;
    }
    auto* download = new Download(entry.tth, entry.name, static_cast<uint64_t>(entry.size), entry.timeAdded,
                                  Download::priorityFromName(entry.priority), entry.folder, data);
    // A download found complete stays: the manager finishes it (rename, list, verify).
    if (download->hasError())
        download->setPriority(Download::Pause);
    m_index.emplace(entry.tth, download);
    m_queue.push_back(download);
}
