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

SharedBuffer ShareTree::getFileList()
{
    uint64_t generation = 0;
    return fileListText(generation);
}

SharedBuffer ShareTree::getFileListBz2()
{
    uint64_t generation = 0;
    {
        Lock lock(m_lock);
        if (m_fileListBz2)
            return m_fileListBz2;
    }
    const SharedBuffer text = fileListText(generation);
    auto compressed = std::make_shared<std::string>();
    {
        StringOutputStream target(compressed.get());
        FilteredOutputStream stream(&target);
        stream.write(text->data(), text->size());
        stream.flush();
    }
    Lock lock(m_lock);
    if (generation != m_listGeneration)
        return compressed;
    // Another thread's list of the same generation won: hand out that one, so all share it.
    if (!m_fileListBz2)
        m_fileListBz2 = std::move(compressed);
    return m_fileListBz2;
}

bool ShareTree::peekFileList(bool bz2, SharedBuffer& list)
{
    Lock lock(m_lock);
    const SharedBuffer& kept = bz2 ? m_fileListBz2 : m_fileList;
    if (!kept)
        return false;
    list = kept;
    return true;
}

SharedBuffer ShareTree::fileListText(uint64_t& generation)
{
    ShareSnapshot snapshot;
    {
        Lock lock(m_lock);
        generation = m_listGeneration;
        if (m_fileList)
            return m_fileList;
        takeSnapshot(m_items, snapshot, false);
    }
    auto text = std::make_shared<const std::string>(buildFileList(snapshot));
    Lock lock(m_lock);
    // A list that failed (empty) is built again next time.
    if (generation != m_listGeneration || text->empty())
        return text;
    if (!m_fileList)
        m_fileList = std::move(text);
    return m_fileList;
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
    m_fileList.reset();
    m_fileListBz2.reset();
}
