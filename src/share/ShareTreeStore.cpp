// share.xml: the tree as it was at the last save, read once at start-up.
//
//   <Shares>
//   	<Dir name="movies" path="/home/u/Films/">        (path on top-level items only)
//   		<File size="700" mtime="1355270400" tth="...39 chars...">a.avi</File>
//   	</Dir>
//   </Shares>
#include "share/ShareTree.h"

#include <malloc.h>

#include <cstdlib>
#include <map>

#include "File.h"
#include "Log.h"
#include "SimpleXML.h"
#include "Text.h"
#include "Tracker.h"

namespace
{
int64_t toInt64(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// share.xml keeps the lower-cased tree names, but Linux file names are case-sensitive:
// the names on disk of a folder's entries by their lower-cased form (the first wins).
// False when the folder cannot be listed.
bool namesOnDisk(const Path& folder, std::map<std::string, std::string>& names)
{
    try {
        for (const Path& entry : File::listDirectory(folder, "*")) {
            const std::string name = entry.getName(true);
            names.emplace(Text::utf8ToLower(name), name);
        }
        return true;
    } catch (const FileException&) {
        return false;
    }
}

// Reading or writing share.xml holds the whole tree as an XML document for a moment. The
// allocator keeps those freed pages unless told to give them back, and for a large share
// they are most of the process's memory.
void returnFreedMemory()
{
    malloc_trim(0);
}
} // namespace

void ShareTree::load()
{
    Lock lock(m_lock);
    m_index.clear();
    clearCaches();
    LOG_INFO("Load share started");
    const std::string path = getSharePath();
    m_loading = true;
    try {
        SimpleXML xml;
        {
            File file(path, File::Read, File::Open, File::RegularOnly);
            xml.fromXML(file.readAll());
        }
        if (xml.findChild("Shares")) {
            xml.stepIn();
            readItems(xml, nullptr);
            xml.stepOut();
        }
    } catch (const Exception& e) {
        LOG_ERROR("Load share failed: " << e.getError());
        if (File::exists(path))
            m_keepOriginal = true;
    }
    m_loading = false;
    // Whatever was read counts, also after a failure part-way.
    m_roots.clear();
    for (const auto& entry : m_items)
        m_roots[entry.first] = FileInfo(entry.second->getPath(), entry.second->getSize());
    LOG_INFO("Load share finished");
    returnFreedMemory();
    Tracker::getInstance()->sendEvent("p2p/share", {{"bytes", std::to_string(getShareSize())}});
}

void ShareTree::readItems(SimpleXML& xml, ShareItem* parent)
{
    const std::string parentTreePath = parent ? parent->getTreePath() : std::string();
    std::map<std::string, std::string> diskNames;
    // Below a folder that cannot be read (a folder kept as stored) nothing can be checked
    // on disk: its items stay as stored until a rescan can read them.
    const bool readable = !parent || namesOnDisk(parent->getPath(), diskNames);
    while (xml.getNextChild()) {
        // One element that cannot be read costs that element, never its neighbours.
        try {
            readItem(xml, parent, parentTreePath, readable ? &diskNames : nullptr);
        } catch (const SimpleXMLException&) {
            throw;   // the reader's position is lost: the caller ends the load
        } catch (const Exception& e) {
            LOG_ERROR("Load share: skipped " << xml.getChildName() << " in '" << parentTreePath
                                             << "': " << e.getError());
            m_keepOriginal = true;
        }
    }
}

void ShareTree::readItem(SimpleXML& xml, ShareItem* parent, const std::string& parentTreePath,
                         const std::map<std::string, std::string>* diskNames)
{
    const std::string size = xml.getChildAttrib("size");
    const std::string mtime = xml.getChildAttrib("mtime");
    const std::string tth = xml.getChildAttrib("tth");
    const std::string pathText = xml.getChildAttrib("path");
    const bool isFile = xml.getChildName() == "File";
    std::string name;
    if (isFile) {
        name = xml.getChildData();
        // A stored hash that is none would be indexed under the empty value.
        if (size.empty() || mtime.empty() || !TTHValue(tth).isValid() || name.empty())
            return;
    } else if (xml.getChildName() == "Dir") {
        name = xml.getChildAttrib("name");
        if (name.empty())
            return;
    } else {
        return;
    }
    if (!parent && pathText.empty())
        return;
    Path path;
    if (parent) {
        path = parent->getPath();
        auto onDisk = diskNames ? diskNames->find(name) : std::map<std::string, std::string>::const_iterator();
        const std::string& diskName = !diskNames || onDisk == diskNames->end() ? name : onDisk->second;
        if (isFile)
            path.appendFile(diskName);
        else
            path.appendDirectory(diskName);
    } else {
        path = Path(pathText, isFile ? Path::File : Path::Directory);
    }
    if (parent && !diskNames)
        keepStoredItem(parent, name, path, TTHValue(tth), toInt64(size), toInt64(mtime));
    else if (isFile)
        _addFile(parentTreePath, name, path, TTHValue(tth), toInt64(size), toInt64(mtime));
    else
        _addDir(parentTreePath, name, path);
    ShareItem* item = _findItem(joinTreePath(parentTreePath, name));
    if (item && !isFile) {
        xml.stepIn();
        readItems(xml, item);
        xml.stepOut();
    }
    if (item)
        m_index.add(*item);
}

void ShareTree::keepStoredItem(ShareItem* parent, const std::string& name, const Path& path, const TTHValue& tth,
                               int64_t size, int64_t modified)
{
    const std::string key = Text::utf8ToLower(name);
    if (!CHash<ShareItem*>::isValidKey(key.c_str()) || parent->hasChild(key))
        return;
    auto* item = new ShareItem(path, key);
    if (path.isFile()) {
        item->setTTH(tth);
        item->setSize(size);
        item->setModified(modified);
    }
    placeNewItem(parent, item);
}

void ShareTree::save()
{
    std::lock_guard<std::mutex> saving(m_saveLock);
    ShareSnapshot snapshot;
    {
        Lock lock(m_lock);
        m_index.clear();
        clearCaches();
        takeSnapshot(m_items, snapshot, true);
        // A change made while the copy is written sets it again for the next tick.
        m_changed = false;
    }
    const auto putOff = [this] {
        Lock lock(m_lock);
        m_changed = true;   // the next tick tries again
    };
    try {
        SimpleXML xml;
        xml.addTag("Shares");
        xml.stepIn();
        writeItems(xml, snapshot, 0, snapshot.entries.size(), true);
        xml.stepOut();
        const std::string path = getSharePath();
        if (m_keepOriginal && !File::exists(path))
            m_keepOriginal = false;
        if (m_keepOriginal) {
            // What could not be read stays beside the new file.
            try {
                File::copyFile(path, path + ".bad");
                m_keepOriginal = false;
                LOG_INFO("Kept the share.xml that did not load as " << path << ".bad");
            } catch (const FileException& e) {
                LOG_ERROR("Save of share.xml put off: cannot keep the old one: " << e.getError());
                putOff();
                return;
            }
        }
        writeFileSafely(xml, path);
    } catch (const SimpleXMLException& e) {
        LOG_ERROR("Save of share.xml failed: XML error: " << e.getError());
        putOff();
    }
    snapshot = ShareSnapshot();   // its pages go back too
    returnFreedMemory();
}

void ShareTree::takeSnapshot(const ShareItem::Children& items, ShareSnapshot& snapshot, bool reindex)
{
    for (const auto& entry : items) {
        const ShareItem& item = *entry.second;
        if (reindex)
            m_index.add(item);
        const size_t at = snapshot.entries.size();
        snapshot.entries.emplace_back();
        ShareSnapshot::Entry& copy = snapshot.entries.back();
        copy.name = item.getName();
        copy.directory = item.isDirectory();
        copy.size = item.getSize();
        if (!item.getParent())
            copy.nativePath = item.getPath().getNativePath();
        if (copy.directory) {
            takeSnapshot(item.getChildren(), snapshot, reindex);
        } else {
            copy.tth = item.getPackedTTH();
            copy.modified = item.getModified();
        }
        snapshot.entries[at].end = snapshot.entries.size();
    }
}

void ShareTree::writeItems(SimpleXML& xml, const ShareSnapshot& snapshot, size_t begin, size_t end, bool topLevel)
{
    for (size_t i = begin; i < end; i = snapshot.entries[i].end) {
        const ShareSnapshot::Entry& item = snapshot.entries[i];
        if (item.directory) {
            xml.addTag("Dir");
            xml.addChildAttrib("name", item.name);
            xml.stepIn();
            writeItems(xml, snapshot, i + 1, item.end, false);
            xml.stepOut();
        } else {
            xml.addTag("File", item.name);
            xml.addChildAttrib("size", std::to_string(item.size));
            xml.addChildAttrib("mtime", std::to_string(item.modified));
            xml.addChildAttrib("tth", item.tth.toText());
        }
        if (topLevel)
            xml.addChildAttrib("path", item.nativePath);
    }
}

bool ShareTree::writeFileSafely(const SimpleXML& xml, const std::string& path)
{
    try {
        File file(path + ".tmp", File::Write, File::Create | File::Truncate);
        const std::string text = xmlHeader + xml.toXML();
        if (file.write(text.data(), text.size()) != text.size())
            throw FileException("Short write", 0);
        file.flush();
        file.close();
        File::renameFile(path + ".tmp", path);
        return true;
    } catch (const FileException& e) {
        LOG_ERROR(e.getError() << " : " << path);
        return false;
    }
}
