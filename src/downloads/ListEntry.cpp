/*
 * Reads and writes the attributes that every entry of the download list files shares. readFile
 * loads the whole document, enters the Downloads root and hands each Download element with a
 * well-formed TTH to the caller, who reads its own extra attributes from the same reader. A
 * missing root or an exception while loading keeps a .bad copy of the file. writeAttributes and
 * writeTime are the writing counterparts of read, used on an element the caller has started.
 */
#include "downloads/ListEntry.h"

#include "Conversions.h"
#include "Exception.h"
#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "XmlStreamWriter.h"
#include "downloads/DownloadInfo.h"
#include "downloads/XmlFile.h"

ListEntry ListEntry::read(const SimpleXML& xml)
{
    ListEntry entry;
    const std::string tth = xml.getChildAttrib("tth");
    // Any other length leaves the TTH invalid, and readFile then skips the entry.
    if (tth.size() == TTHValue::Base32Length)
        entry.tth = TTHValue(tth);
    entry.size = toInt64(xml.getChildAttrib("size"));
    entry.folder = Path(xml.getChildAttrib("path"), Path::Directory);
    entry.name = xml.getChildAttrib("name");
    entry.temp = xml.getChildAttrib("temp");
    entry.priority = xml.getChildAttrib("priority");
    // Stored as signed 32-bit values, matching the casts in writeTime.
    entry.timeAdded.tv_sec = static_cast<int32_t>(toInt64(xml.getChildAttrib("time_sec")));
    entry.timeAdded.tv_usec = static_cast<int32_t>(toInt64(xml.getChildAttrib("time_usec")));
    return entry;
}

void ListEntry::writeAttributes(XmlStreamWriter& xml, const DownloadInfo& info)
{
    xml.addAttrib("tth", info.getTTH().toBase32());
    xml.addAttrib("size", toString(info.getSize()));
    xml.addAttrib("path", info.getFolder().getNativePath());
    xml.addAttrib("name", info.getName());
}

void ListEntry::writeTime(XmlStreamWriter& xml, const timeval& time)
{
    xml.addAttrib("time_sec", toString(static_cast<int>(static_cast<int32_t>(time.tv_sec))));
    xml.addAttrib("time_usec", toString(static_cast<int>(static_cast<int32_t>(time.tv_usec))));
}

bool ListEntry::readFile(const std::string& path, const std::function<void(const ListEntry&, SimpleXML&)>& take)
{
    if (!File::exists(path))
        return false;
    try {
        SimpleXML xml;
        XmlFile::load(path, xml);
        // A parsed document without the root also counts as unread, so the copy is kept before the
        // caller gets false.
        if (!xml.findChild("Downloads")) {
            XmlFile::keepBadCopy(path);
            return false;
        }
        xml.stepIn();
        while (xml.findChild("Download")) {
            const ListEntry entry = read(xml);
            if (entry.tth.isValid())
                take(entry, xml);
        }
        return true;
    } catch (const Exception& e) {
        LOG_ERROR(e.getError());
        XmlFile::keepBadCopy(path);
        return false;
    }
}
