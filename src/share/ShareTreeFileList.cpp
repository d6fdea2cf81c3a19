// files.xml and files.xml.bz2, built from a copy of the tree once per save of share.xml;
// once the bzip2 form is built only it is kept:
//
//   <FileListing Version="1" Base="/">
//   	<Directory Name="movies">
//   		<File Name="a.avi" Size="700" TTH="...39 chars..."/>
//   	</Directory>
//   </FileListing>
#include "share/ShareTree.h"

#include <bzlib.h>

#include <memory>

#include "Exception.h"
#include "OutputStream.h"
#include "Text.h"
#include "XmlStreamWriter.h"
#include "share/FilteredOutputStream.h"

namespace
{
// The text of a list compressed here: a peer asking for files.xml after another fetched
// files.xml.bz2 gets exactly the text that was compressed, without the share keeping both.
std::string decompress(const std::string& compressed)
{
    bz_stream stream {};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        throw Exception("DECOMPRESSION_ERROR");
    std::string text;
    char buffer[65536];
    stream.next_in = const_cast<char*>(compressed.data());
    stream.avail_in = static_cast<unsigned>(compressed.size());
    int result = BZ_OK;
    while (result == BZ_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        result = BZ2_bzDecompress(&stream);
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    BZ2_bzDecompressEnd(&stream);
    if (result != BZ_STREAM_END)
        throw Exception("DECOMPRESSION_ERROR");
    return text;
}
} // namespace

SharedBuffer ShareTree::getFileList()
{
    ShareSnapshot snapshot;
    SharedBuffer compressed;
    uint64_t generation = 0;
    {
        Lock lock(m_lock);
        if (m_fileList)
            return m_fileList;
        generation = m_listGeneration;
        compressed = m_fileListBz2;
        if (!compressed)
            snapshot = ShareSnapshot::take(m_items, nullptr);
    }
    if (compressed)
        return std::make_shared<const std::string>(decompress(*compressed));
    std::string built;
    StringOutputStream target(&built);
    writeFileList(snapshot, target);
    auto text = std::make_shared<const std::string>(std::move(built));
    snapshot = ShareSnapshot();
    returnFreedMemory();
    Lock lock(m_lock);
    // A list that failed (empty) is built again next time; once the bzip2 form is kept,
    // the text is not.
    if (generation != m_listGeneration || text->empty() || m_fileListBz2)
        return text;
    if (!m_fileList)
        m_fileList = std::move(text);
    return m_fileList;
}

SharedBuffer ShareTree::getFileListBz2()
{
    ShareSnapshot snapshot;
    SharedBuffer text;
    uint64_t generation = 0;
    {
        Lock lock(m_lock);
        if (m_fileListBz2)
            return m_fileListBz2;
        generation = m_listGeneration;
        text = m_fileList;
        if (!text)
            snapshot = ShareSnapshot::take(m_items, nullptr);
    }
    auto compressed = std::make_shared<std::string>();
    {
        StringOutputStream target(compressed.get());
        FilteredOutputStream stream(&target);
        // Compressed as it is written: the whole text is never held for it.
        if (text)
            stream.write(text->data(), text->size());
        else
            writeFileList(snapshot, stream);
        stream.flush();
    }
    snapshot = ShareSnapshot();
    returnFreedMemory();
    Lock lock(m_lock);
    if (generation != m_listGeneration)
        return compressed;
    // Another thread's list of the same generation won: hand out that one, so all share it.
    if (!m_fileListBz2)
        m_fileListBz2 = std::move(compressed);
    // Peers ask for the bzip2 form; the text can be had from it when one asks for that.
    m_fileList.reset();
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

void ShareTree::writeFileList(const ShareSnapshot& snapshot, OutputStream& stream)
{
    XmlStreamWriter xml(stream);
    xml.startTag("FileListing");
    xml.addAttrib("Version", "1");
    xml.addAttrib("Base", "/");
    writeListItems(xml, snapshot, 0, snapshot.entries.size());
    xml.endTag();
    xml.flush();
}

void ShareTree::writeListItems(XmlStreamWriter& xml, const ShareSnapshot& snapshot, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; i = snapshot.entries[i].end) {
        const ShareSnapshot::Entry& item = snapshot.entries[i];
        const std::string name = snapshot.name(item);
        // A control byte makes the whole list ill-formed for every peer.
        if (!Text::isWireSafeName(name))
            continue;
        if (item.directory) {
            xml.startTag("Directory");
            xml.addAttrib("Name", name);
            writeListItems(xml, snapshot, i + 1, item.end);
        } else {
            xml.startTag("File");
            xml.addAttrib("Name", name);
            xml.addAttrib("Size", std::to_string(item.size));
            xml.addAttrib("TTH", item.tth.toText());
        }
        xml.endTag();
    }
}

void ShareTree::clearCaches()
{
    ++m_listGeneration;
    m_fileList.reset();
    m_fileListBz2.reset();
}
