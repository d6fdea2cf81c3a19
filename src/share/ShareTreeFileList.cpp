// files.xml and files.xml.bz2, built from a copy of the tree once per save of share.xml:
//
//   <FileListing Version="1" Base="/">
//   	<Directory Name="movies">
//   		<File Name="a.avi" Size="700" TTH="...39 chars..."/>
//   	</Directory>
//   </FileListing>
#include "share/ShareTree.h"

#include "Log.h"
#include "Text.h"
#include "OutputStream.h"
#include "SimpleXML.h"
#include "share/FilteredOutputStream.h"

std::string ShareTree::getFileList()
{
    uint64_t generation = 0;
    return fileListText(generation);
}

std::string ShareTree::getFileListBz2()
{
    uint64_t generation = 0;
    {
        Lock lock(m_lock);
        if (!m_fileListBz2.empty())
            return m_fileListBz2;
    }
    const std::string text = fileListText(generation);
    std::string compressed;
    {
        StringOutputStream target(&compressed);
        FilteredOutputStream stream(&target);
        stream.write(text.data(), text.size());
        stream.flush();
    }
    Lock lock(m_lock);
    if (generation == m_listGeneration && m_fileListBz2.empty())
        m_fileListBz2 = compressed;
    return compressed;
}

bool ShareTree::peekFileList(bool bz2, std::string& list)
{
    Lock lock(m_lock);
    const std::string& kept = bz2 ? m_fileListBz2 : m_fileList;
    if (kept.empty())
        return false;
    list = kept;
    return true;
}

std::string ShareTree::fileListText(uint64_t& generation)
{
    ShareSnapshot snapshot;
    {
        Lock lock(m_lock);
        generation = m_listGeneration;
        if (!m_fileList.empty())
            return m_fileList;
        takeSnapshot(m_items, snapshot, false);
    }
    std::string text = buildFileList(snapshot);
    Lock lock(m_lock);
    if (generation == m_listGeneration && m_fileList.empty())
        m_fileList = text;
    return text;
}

std::string ShareTree::buildFileList(const ShareSnapshot& snapshot)
{
    try {
        SimpleXML xml;
        xml.addTag("FileListing");
        xml.addChildAttrib("Version", "1");
        xml.addChildAttrib("Base", "/");
        xml.stepIn();
        writeListItems(xml, snapshot, 0, snapshot.entries.size());
        xml.stepOut();
        return xml.toXML();
    } catch (const SimpleXMLException& e) {
        LOG_ERROR("Generate filelist failed: " << e.getError());
        return std::string();
    }
}

void ShareTree::writeListItems(SimpleXML& xml, const ShareSnapshot& snapshot, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; i = snapshot.entries[i].end) {
        const ShareSnapshot::Entry& item = snapshot.entries[i];
        // A control byte makes the whole list ill-formed for every peer.
        if (!Text::isWireSafeName(item.name))
            continue;
        if (item.directory) {
            xml.addTag("Directory");
            xml.addChildAttrib("Name", item.name);
            xml.stepIn();
            writeListItems(xml, snapshot, i + 1, item.end);
            xml.stepOut();
        } else {
            xml.addTag("File");
            xml.addChildAttrib("Name", item.name);
            xml.addChildAttrib("Size", std::to_string(item.size));
            xml.addChildAttrib("TTH", item.tth.toText());
        }
    }
}

void ShareTree::clearCaches()
{
    ++m_listGeneration;
    m_fileList.clear();
    m_fileListBz2.clear();
}
