// share.xml: the tree as it was at the last save, read once at start-up.
//
//   <Shares>
//   	<Dir name="movies" path="/home/u/Films/">        (path on top-level items only)
//   		<File size="700" mtime="1355270400" tth="...39 chars...">a.avi</File>
//   	</Dir>
//   </Shares>
#include "share/ShareTree.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "File.h"
#include "Log.h"
#include "OutputStream.h"
#include "SimpleXML.h"
#include "SimpleXMLReader.h"
#include "Text.h"
#include "Tracker.h"
#include "XmlStreamWriter.h"
#include "share/ShareManager.h"

namespace
{
int64_t toInt64(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string attribute(const StringPairList& attribs, const char* name)
{
    for (const StringPair& attrib : attribs) {
        if (attrib.first == name)
            return attrib.second;
    }
    return std::string();
}
} // namespace

// Builds the stored tree from share.xml as it is read, into items of its own, without the
// tree's lock: the engine thread's look-ups go on meanwhile. Files are taken as stored,
// without a look at each on disk (the first rescan checks them); a folder is listed once,
// because share.xml keeps lower-cased names and Linux names are case-sensitive.
class ShareTree::Loader : public SimpleXMLReader::CallBack
{
public:
    ~Loader() override
    {
        for (auto& entry : m_top)
            delete entry.second;
    }

    // The top-level items read; the caller takes them.
    CHash<ShareItem*>& items() { return m_top; }

    void startTag(const std::string& name, const StringPairList& attribs, bool selfClosing) override
    {
        if (m_depth++ == 0) {
            m_inShares = name == "Shares";
            if (selfClosing)
                --m_depth;
            return;
        }
        Frame frame;
        const bool inside = m_inShares && (m_frames.empty() || m_frames.back().item);
        if (inside && name == "Dir")
            openFolder(attribs, frame);
        else if (inside && name == "File" && !selfClosing)
            frame.fileAttribs = std::make_unique<StringPairList>(attribs);
        if (selfClosing) {
            --m_depth;
            closeFolder(frame);
        } else {
            m_frames.push_back(std::move(frame));
        }
    }

    void endTag(const std::string&, const std::string& data) override
    {
        --m_depth;
        if (m_frames.empty())
            return;   // the document element
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        if (frame.fileAttribs)
            addFile(*frame.fileAttribs, data);
        closeFolder(frame);
    }

private:
    struct Frame
    {
        ShareItem* item = nullptr;   // a folder read, null for anything else
        Path path;
        // The folder's entries on disk by lower-cased name; null when it cannot be listed.
        std::unique_ptr<std::map<std::string, std::string>> namesOnDisk;
        std::unique_ptr<StringPairList> fileAttribs;   // a "File" waiting for its name
    };

    // The enclosing folder, or null at the top.
    Frame* parentFrame() { return m_frames.empty() ? nullptr : &m_frames.back(); }

    // The item's path: below a folder its name as on disk, at the top the stored path.
    bool pathFor(const std::string& key, const std::string& stored, bool isFile, Path& path)
    {
        Frame* parent = parentFrame();
        if (!parent) {
            if (stored.empty())
                return false;
            path = Path(stored, isFile ? Path::File : Path::Directory);
            return ShareTree::isShareablePath(path, true);
        }
        std::string name = key;
        if (parent->namesOnDisk) {
            auto onDisk = parent->namesOnDisk->find(key);
            if (onDisk != parent->namesOnDisk->end())
                name = onDisk->second;
        }
        // The hidden-file setting applies to the name alone: no look at the disk.
        if (!ShareManager::isShareableAttributes(File::isHiddenName(name) ? File::AttributeHidden : 0))
            return false;
        path = parent->path;
        if (isFile)
            path.appendFile(name);
        else
            path.appendDirectory(name);
        return true;
    }

    // Below a folder, or at the top; false when the name is taken there (the table's
    // insert would replace the first item of the name, which would then be lost).
    bool place(ShareItem* item)
    {
        Frame* parent = parentFrame();
        const char* key = item->getName().c_str();
        if (parent ? parent->item->addChild(item) : !m_top.contains(key) && m_top.insert(key, item))
            return true;
        delete item;
        return false;
    }

    void openFolder(const StringPairList& attribs, Frame& frame)
    {
        const std::string key = Text::utf8ToLower(attribute(attribs, "name"));
        Path path;
        if (!CHash<ShareItem*>::isValidKey(key.c_str()) || !pathFor(key, attribute(attribs, "path"), false, path))
            return;
        auto* item = new ShareItem(path, key);
        if (!place(item))
            return;
        frame.item = item;
        frame.path = path;
        frame.namesOnDisk = std::make_unique<std::map<std::string, std::string>>();
        try {
            for (const std::string& name : File::listNames(path.getNativePath()))
                frame.namesOnDisk->emplace(Text::utf8ToLower(name), name);
        } catch (const FileException&) {
            frame.namesOnDisk.reset();   // kept as stored until a rescan can read it
        }
    }

    void addFile(const StringPairList& attribs, const std::string& name)
    {
        const std::string size = attribute(attribs, "size");
        const std::string mtime = attribute(attribs, "mtime");
        const TTHValue tth(attribute(attribs, "tth"));
        const std::string key = Text::utf8ToLower(name);
        // A stored hash that is none would be indexed under the empty value.
        Path path;
        if (size.empty() || mtime.empty() || !tth.isValid() || !CHash<ShareItem*>::isValidKey(key.c_str())
            || !pathFor(key, attribute(attribs, "path"), true, path))
            return;
        auto* item = new ShareItem(path, key);
        item->setTTH(tth);
        item->setSize(toInt64(size));
        item->setModified(toInt64(mtime));
        place(item);
    }

    // A folder below another that holds no file is left out.
    void closeFolder(const Frame& frame)
    {
        Frame* parent = parentFrame();
        if (!frame.item || !parent || frame.item->getChildren().size() != 0)
            return;
        parent->item->removeChild(frame.item->getName());
        delete frame.item;
    }

    CHash<ShareItem*> m_top;
    std::vector<Frame> m_frames;
    int m_depth = 0;
    bool m_inShares = false;
};

void ShareTree::load()
{
    LOG_INFO("Load share started");
    const std::string path = getSharePath();
    Loader loader;
    bool readWhole = true;
    try {
        std::string text;
        {
            File file(path, File::Read, File::Open, File::RegularOnly);
            text = file.readAll();
        }
        SimpleXMLReader(&loader).parse(text);
    } catch (const Exception& e) {
        LOG_ERROR("Load share failed: " << e.getError());
        readWhole = !File::exists(path);
    }
    // Whatever was read counts, also after a failure part-way.
    {
        Lock lock(m_lock);
        if (!readWhole)
            m_keepOriginal = true;
        takeLoadedItems(loader.items());
        m_index.clear();
        clearCaches();
        indexItems(m_items);
    }
    LOG_INFO("Load share finished");
    returnFreedMemory();
    Tracker::getInstance()->sendEvent("p2p/share", {{"bytes", std::to_string(getShareSize())}});
}

void ShareTree::takeLoadedItems(CHash<ShareItem*>& loaded)
{
    // A root operation that came while the file was read wins over what it stored.
    const FileInfoMap madeMeanwhile = m_roots;
    for (auto it = loaded.begin(); it != loaded.end();) {
        ShareItem* item = it->second;
        loaded.erase(it++);
        const std::string& key = item->getName();
        bool clash = m_items.contains(key.c_str()) || madeMeanwhile.count(key);
        for (const auto& root : madeMeanwhile) {
            const Path& path = root.second.getPath();
            clash = clash || path.isParentOf(item->getPath()) || item->getPath().isParentOf(path);
        }
        if (clash) {
            LOG_INFO("Load share: '" << key << "' left out, a root changed meanwhile covers it");
            delete item;
            continue;
        }
        m_items.insert(key.c_str(), item);
        putRoot(key, FileInfo(item->getPath(), item->getSize()));
    }
}

void ShareTree::indexItems(const ShareItem::Children& items)
{
    for (const auto& entry : items) {
        m_index.add(*entry.second);
        if (entry.second->isDirectory())
            indexItems(entry.second->getChildren());
    }
}

bool ShareTree::save()
{
    const bool stored = writeShareXml();
    if (m_saveListener)
        m_saveListener();
    return stored;
}

bool ShareTree::saveRoots()
{
    bool possible = false;
    const bool stored = writeChangedRoots(possible);
    if (!possible)
        return save();
    if (m_saveListener)
        m_saveListener();
    // After the answers, which wait for the disk only: the new roots' files become
    // searchable, and the removed roots' go.
    refreshIndex();
    return stored;
}

bool ShareTree::writeShareXml()
{
    std::lock_guard<std::mutex> saving(m_saveLock);
    ShareSnapshot snapshot;
    uint64_t rootChanges = 0;
    {
        Lock lock(m_lock);
        m_index.clear();
        clearCaches();
        snapshot = ShareSnapshot::take(m_items, &m_index);
        rootChanges = m_rootChanges;
        // A change made while the copy is written sets it again for the next tick.
        m_changed = false;
    }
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
            putOffSave();
            m_saveFailed = true;
            m_triedRootChanges = rootChanges;
            return false;
        }
    }
    std::vector<StoredPiece> pieces;
    for (size_t i = 0; i < snapshot.entries.size(); i = snapshot.entries[i].end) {
        pieces.emplace_back();
        pieces.back().key = snapshot.name(snapshot.entries[i]);
        pieces.back().entry = i;
    }
    StoredLayout layout;
    const bool stored = writeFileSafely(snapshot, pieces, path, layout);
    if (stored)
        noteWritten(layout, rootChanges);
    else
        putOffSave();
    m_saveFailed = !stored;
    if (stored)
        m_storedRootChanges = rootChanges;
    m_triedRootChanges = rootChanges;
    snapshot = ShareSnapshot();   // its pages go back too
    returnFreedMemory();
    return stored;
}

bool ShareTree::writeChangedRoots(bool& possible)
{
    std::lock_guard<std::mutex> saving(m_saveLock);
    const std::string path = getSharePath();
    possible = m_layout.known && !m_keepOriginal && File::getSizeOf(path) == static_cast<int64_t>(m_layout.size);
    if (!possible)
        return false;
    std::vector<StoredPiece> pieces;
    std::vector<const ShareItem*> outdated;
    ShareSnapshot snapshot;
    uint64_t rootChanges = 0;
    {
        Lock lock(m_lock);
        for (const auto& entry : m_items) {
            StoredPiece piece;
            piece.key = entry.second->getName();
            auto stored = m_layout.elements.find(piece.key);
            if (stored != m_layout.elements.end() && !m_outdatedTops.count(piece.key)) {
                piece.copied = true;
                piece.begin = stored->second.first;
                piece.end = stored->second.second;
            } else {
                outdated.push_back(entry.second);
            }
            pieces.push_back(std::move(piece));
        }
        snapshot = ShareSnapshot::take(outdated, nullptr);
        rootChanges = m_rootChanges;
    }
    // The outdated items are the snapshot's top-level entries, in the same order.
    size_t next = 0;
    for (StoredPiece& piece : pieces) {
        if (piece.copied)
            continue;
        piece.entry = next;
        next = snapshot.entries[next].end;
    }
    StoredLayout layout;
    const bool stored = writeFileSafely(snapshot, pieces, path, layout);
    if (stored) {
        noteWritten(layout, rootChanges);
    } else {
        m_layout.known = false;   // the next save writes the whole tree
        putOffSave();
    }
    m_saveFailed = !stored;
    if (stored)
        m_storedRootChanges = rootChanges;
    m_triedRootChanges = rootChanges;
    return stored;
}

void ShareTree::putOffSave()
{
    // The tree keeps what was not stored, and the next tick writes it whole: nothing else
    // may come to mark it changed (a new empty folder gives its rescans nothing to do).
    Lock lock(m_lock);
    m_changed = true;
}

void ShareTree::noteWritten(const StoredLayout& layout, uint64_t rootChanges)
{
    m_layout = layout;
    Lock lock(m_lock);
    for (auto it = m_outdatedTops.begin(); it != m_outdatedTops.end();)
        it = it->second <= rootChanges ? m_outdatedTops.erase(it) : std::next(it);
}

void ShareTree::refreshIndex()
{
    Lock lock(m_lock);
    m_index.clear();
    clearCaches();
    indexItems(m_items);
}

void ShareTree::writeItems(XmlStreamWriter& xml, const ShareSnapshot& snapshot, size_t begin, size_t end,
                           bool topLevel)
{
    for (size_t i = begin; i < end; i = snapshot.entries[i].end) {
        const ShareSnapshot::Entry& item = snapshot.entries[i];
        if (item.directory) {
            xml.startTag("Dir");
            xml.addAttrib("name", snapshot.name(item));
            if (topLevel)
                xml.addAttrib("path", snapshot.nativePath(item));
            writeItems(xml, snapshot, i + 1, item.end, false);
        } else {
            xml.startTag("File");
            xml.addAttrib("size", std::to_string(item.size));
            xml.addAttrib("mtime", std::to_string(item.modified));
            xml.addAttrib("tth", item.tth.toText());
            if (topLevel)
                xml.addAttrib("path", snapshot.nativePath(item));
            xml.setData(snapshot.name(item));
        }
        xml.endTag();
    }
}

bool ShareTree::writeFileSafely(const ShareSnapshot& snapshot, const std::vector<StoredPiece>& pieces,
                                const std::string& path, StoredLayout& layout)
{
    try {
        std::unique_ptr<File> stored;
        for (const StoredPiece& piece : pieces) {
            if (piece.copied && !stored)
                stored = std::make_unique<File>(path, File::Read, File::Open, File::RegularOnly);
        }
        File file(path + ".tmp", File::Write, File::Create | File::Truncate);
        // Written as it is made: a large share never holds its whole text in memory.
        FileOutputStream stream(file);
        XmlStreamWriter xml(stream);
        xml.writeDeclaration();
        xml.startTag("Shares");
        for (const StoredPiece& piece : pieces) {
            const uint64_t begin = xml.position();
            if (piece.copied)
                copyStoredBytes(*stored, piece.begin, piece.end, xml);
            else
                writeItems(xml, snapshot, piece.entry, snapshot.entries[piece.entry].end, true);
            layout.elements[piece.key] = {begin, xml.position()};
        }
        xml.endTag();
        xml.flush();
        layout.size = xml.position();
        layout.known = true;
        file.flush();
        file.close();
        File::renameFile(path + ".tmp", path);
        return true;
    } catch (const FileException& e) {
        LOG_ERROR(e.getError() << " : " << path);
        return false;
    }
}

void ShareTree::copyStoredBytes(File& stored, uint64_t begin, uint64_t end, XmlStreamWriter& xml)
{
    constexpr size_t Piece = 64 * 1024;
    std::string buffer(Piece, '\0');
    if (!stored.setPosition(begin))
        throw FileException("Cannot seek in share.xml", 0);
    for (uint64_t at = begin; at < end;) {
        size_t length = static_cast<size_t>(std::min<uint64_t>(Piece, end - at));
        const size_t wanted = length;
        if (stored.read(&buffer[0], length) != wanted)
            throw FileException("share.xml is shorter than when it was written", 0);
        xml.appendRaw(buffer.data(), length);
        at += length;
    }
}
