// files.xml and files.xml.bz2, built from the tree once per save of share.xml:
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
    Lock lock(m_lock);
    if (m_fileList.empty())
        buildFileList();
    return m_fileList;
}

std::string ShareTree::getFileListBz2()
{
    Lock lock(m_lock);
    if (m_fileListBz2.empty()) {
        if (m_fileList.empty())
            buildFileList();
        std::string compressed;
        StringOutputStream target(&compressed);
        FilteredOutputStream stream(&target);
        stream.write(m_fileList.data(), m_fileList.size());
        stream.flush();
        m_fileListBz2 = std::move(compressed);
    }
    return m_fileListBz2;
}

void ShareTree::buildFileList()
{
    try {
        SimpleXML xml;
        xml.addTag("FileListing");
        xml.addChildAttrib("Version", "1");
        xml.addChildAttrib("Base", "/");
        xml.stepIn();
        writeListItems(xml, m_items);
        xml.stepOut();
        m_fileList = xml.toXML();
    } catch (const SimpleXMLException& e) {
        LOG_ERROR("Generate filelist failed: " << e.getError());
        m_fileList.clear();
    }
}

void ShareTree::writeListItems(SimpleXML& xml, const ShareItem::Children& items)
{
    for (const auto& entry : items) {
        const ShareItem& item = *entry.second;
        // A control byte makes the whole list ill-formed for every peer.
        if (!Text::isWireSafeName(item.getName()))
            continue;
        if (item.isDirectory()) {
            xml.addTag("Directory");
            xml.addChildAttrib("Name", item.getName());
            xml.stepIn();
            writeListItems(xml, item.getChildren());
            xml.stepOut();
        } else {
            xml.addTag("File");
            xml.addChildAttrib("Name", item.getName());
            xml.addChildAttrib("Size", std::to_string(item.getSize()));
            xml.addChildAttrib("TTH", item.getTTH().toBase32());
        }
    }
}

void ShareTree::clearCaches()
{
    m_fileList.clear();
    m_fileListBz2.clear();
}
