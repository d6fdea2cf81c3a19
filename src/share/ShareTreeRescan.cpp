// The rescan that keeps the tree true to the disk, and the primitives that add and remove
// items. The lock is held only around reads and changes of the tree, never while a file
// is hashed or a folder listed, so engine-thread look-ups never wait for a hash.
#include "share/ShareTree.h"

#include <map>

#include "File.h"
#include "Log.h"
#include "Text.h"
#include "share/ShareManager.h"

namespace
{
// Unfinished downloads ("movie.avi.part") are never shared; the test is case-sensitive.
constexpr const char* PartialExtension = "part";
} // namespace

void ShareTree::tick(int64_t now)
{
    saveIfRootsChanged();
    const FileInfoMap roots = getShareRoots();
    for (const auto& [key, info] : roots) {
        if (m_stopping)
            break;
        {
            Lock lock(m_lock);
            if (!m_roots.count(key))
                continue;
            ShareItem* item = _findItem(key);
            bool due = !item || item->getLastRescan() == 0 || item->getLastRescan() + RescanInterval < now;
            auto failed = m_failedAt.find(key);
            if (!item && failed != m_failedAt.end() && failed->second + RescanInterval >= now)
                due = false;
            if (!due)
                continue;
            // A rescan that finds everything as it was writes nothing: every change it
            // makes marks the tree changed itself.
        }
        const bool ok = _updateItem(std::string(), key, info.getPath());
        Lock lock(m_lock);
        ShareItem* item = _findItem(key);
        auto root = m_roots.find(key);
        if (m_stopping) {
            // Cut short: what it found stays, and the next start scans the root again.
        } else if (ok && item) {
            item->setLastRescan(now);
            m_failedAt.erase(key);
            setRootSize(key, item->getSize());
        } else if (ok) {
            m_failedAt[key] = now;
        } else if (root != m_roots.end()) {
            dropRoot(key);
            m_failedAt.erase(key);
            m_changed = true;
        }
    }
    bool changed = false;
    {
        Lock lock(m_lock);
        changed = m_changed;
    }
    if (changed)
        save();
}

bool ShareTree::_updateItem(const std::string& parentTreePath, const std::string& name, const Path& path)
{
    if (!parentTreePath.empty() && !itemExists(parentTreePath))
        return false;
    // A root removed while its rescan ran must not come back through this rescan.
    if (parentTreePath.empty()) {
        Lock lock(m_lock);
        if (!m_roots.count(Text::utf8ToLower(name)))
            return false;
    }
    const std::string treePath = joinTreePath(parentTreePath, name);
    LOG_TRACE("Update item: " << path.getNativePath() << " => " << treePath);
    if (!File::exists(path.getNativePath())) {
        LOG_TRACE("Not exists " << path.getNativePath());
        removeItemAt(treePath);
        return false;
    }
    bool known = false;
    int64_t knownModified = 0;
    {
        Lock lock(m_lock);
        bool taken = false;
        ShareItem* item = itemFor(treePath, path, taken);
        if (taken)
            return true;
        if (item) {
            known = true;
            knownModified = item->getModified();
        }
    }
    try {
        if (!path.isDirectory()) {
            File file(path.getNativePath(), File::Read, File::Open, File::RegularOnly);
            const int64_t size = file.getSize();
            const int64_t modified = static_cast<int64_t>(file.getLastModified());
            LOG_TRACE("File mtime: " << modified);
            if (known && modified == knownModified)
                return true;
            LOG_TRACE("Start calculation tth of " << path.getNativePath());
            TTHValue tth;
            try {
                tth = hashFile(path, size);
            } catch (const TTHValueException& e) {
                // The item keeps its old values, so the next rescan tries again.
                if (!m_stopping)
                    LOG_ERROR(e.getError());
                return true;
            }
            // Written to while it was hashed: the hash is of no version of the file, and
            // a write within the same second would leave the stored time matching it.
            if (file.getSize() != size || static_cast<int64_t>(file.getLastModified()) != modified) {
                LOG_DEBUG("Changed while hashed, hashed again later: " << path.getNativePath());
                return true;
            }
            Lock lock(m_lock);
            if (parentTreePath.empty() && !m_roots.count(Text::utf8ToLower(name)))
                return false;   // removed while it was hashed
            if (ShareItem* item = _findItem(treePath))
                replaceFileValues(item, tth, size, modified);
            else if (_addFile(parentTreePath, name, path, tth, size, modified))
                m_changed = true;
            return true;
        }
        if (itemExists(treePath))
            return _scanDir(treePath, path);
        if (!_addDir(parentTreePath, name, path))
            return false;
        setChanged();
        return _scanDir(treePath, path);
    } catch (const FileException& e) {
        if (isStillThere(path)) {
            // Unreadable for now (permissions, an I/O error): what is known of it stays, so
            // its hashes are not lost, and the next rescan tries again.
            LOG_ERROR("Cannot read " << path.getNativePath() << ": " << e.getError());
            return true;
        }
        LOG_TRACE("_UpdateItem FileException: " << e.getError());
        removeItemAt(treePath);
        return false;
    }
}

bool ShareTree::isStillThere(const Path& path)
{
    return path.isDirectory() ? File::isDirectory(path.getNativePath()) : File::isRegularFile(path.getNativePath());
}

void ShareTree::replaceFileValues(ShareItem* item, const TTHValue& tth, int64_t size, int64_t modified)
{
    m_changed = true;
    ShareItem* parent = item->getParent();
    if (parent) {
        parent->removeChild(item->getName());
        _updateRootSize(parent);
    }
    item->setTTH(tth);
    item->setSize(size);
    item->setModified(modified);
    if (parent) {
        parent->addChild(item);
        _updateRootSize(parent);
    } else {
        _updateRootSize(item);
    }
}

void ShareTree::removeItemAt(const std::string& treePath)
{
    Lock lock(m_lock);
    if (ShareItem* item = _findItem(treePath)) {
        _removeItem(item);
        m_changed = true;
    }
}

bool ShareTree::_scanDir(const std::string& treePath, const Path& path)
{
    if (!File::exists(path.getNativePath())) {
        LOG_TRACE("Not exists " << path.getNativePath());
        return false;
    }
    // Children known before the listing, by tree path; what the listing does not show is
    // checked once more below (and removed when it is gone).
    std::map<std::string, Path> known;
    {
        Lock lock(m_lock);
        ShareItem* item = _findItem(treePath);
        if (!item)
            return false;
        for (const auto& entry : item->getChildren())
            known.emplace(entry.second->getTreePath(), entry.second->getPath());
    }
    try {
        for (const Path& entry : File::listDirectory(path, "*")) {
            // Stopped: the children not reached yet are not checked either, so nothing is
            // taken for gone.
            if (!keepScanning())
                return true;
            const std::string name = entry.getName(true);
            // Such a name could not go out in answers and file lists as it is.
            if (!Text::isWireSafeName(name)) {
                static Log::Throttle throttle;
                LOG_THROTTLED(throttle, Log::Level::Debug, "Not shared (name): " << Log::quote(entry.getNativePath()));
                continue;
            }
            const std::string childTreePath = joinTreePath(treePath, Text::utf8ToLower(name));
            Path child = path;
            if (entry.isDirectory()) {
                child.appendDirectory(name);
                bool taken = false;
                bool exists = false;
                {
                    Lock lock(m_lock);
                    exists = itemFor(childTreePath, child, taken) != nullptr;
                }
                // A sub-folder that vanished in between loses its item; its parent and
                // root scan on (one odd folder never takes its root with it).
                if (taken) {
                    // A twin whose name differs only in case holds the place.
                } else if (exists) {
                    if (!_scanDir(childTreePath, child))
                        removeItemAt(childTreePath);
                } else if (_addDir(treePath, name, child)) {
                    setChanged();
                    if (!_scanDir(childTreePath, child))
                        removeItemAt(childTreePath);
                }
            } else {
                child.appendFile(name);
                if (child.getExtension() != PartialExtension)
                    _updateItem(treePath, name, child);
            }
            known.erase(childTreePath);
        }
        for (const auto& [childTreePath, childPath] : known) {
            if (!keepScanning())
                return true;
            _updateItem(treePath, Path::lastComponent(childTreePath), childPath);
        }
        return true;
    } catch (const FileException& e) {
        if (File::isDirectory(path.getNativePath())) {
            // It cannot be listed for now: its items stay as they were until it can.
            LOG_ERROR("ShareItem _scanDir " << path.getNativePath() << ": " << e.getError());
            return true;
        }
        LOG_ERROR("ShareItem _scanDir " << e.getError());
        removeItemAt(treePath);
        return false;
    }
}

ShareItem* ShareTree::itemFor(const std::string& treePath, const Path& path, bool& taken)
{
    taken = false;
    ShareItem* item = _findItem(treePath);
    if (!item)
        return nullptr;
    if (item->isDirectory() != path.isDirectory()) {
        _removeItem(item);
        m_changed = true;
        return nullptr;
    }
    taken = item->getPath().getPath() != path.getPath();
    return item;
}

bool ShareTree::canAddItem(const std::string& parentTreePath, const std::string& key, ShareItem*& parent)
{
    parent = nullptr;
    if (!CHash<ShareItem*>::isValidKey(key.c_str()))
        return false;
    if (parentTreePath.empty())
        return !m_items.contains(key.c_str());
    parent = _findItem(parentTreePath);
    return parent && !parent->hasChild(key);
}

bool ShareTree::_addDir(const std::string& parentTreePath, const std::string& name, const Path& path)
{
    ASSERT(path.isDirectory());
    const std::string key = Text::utf8ToLower(name);
    if (!isShareablePath(path, true))
        return false;
    {
        Lock lock(m_lock);
        ShareItem* parent = nullptr;
        if (!canAddItem(parentTreePath, key, parent))
            return false;
    }
    // Listing a new sub-folder happens without the lock.
    if (!parentTreePath.empty()) {
        try {
            if (!_containsFile(path, true))
                return false;
        } catch (const FileException& e) {
            // A folder that cannot be read is left out until it can.
            LOG_ERROR("Cannot read " << path.getNativePath() << ": " << e.getError());
            return false;
        }
    }
    Lock lock(m_lock);
    ShareItem* parent = nullptr;
    if (!canAddItem(parentTreePath, key, parent))
        return false;
    placeNewItem(parent, new ShareItem(path, key));
    return true;
}

void ShareTree::placeNewItem(ShareItem* parent, ShareItem* item)
{
    if (parent)
        parent->addChild(item);
    else
        m_items.insert(item->getName().c_str(), item);
    _updateRootSize(item);
}

bool ShareTree::isShareablePath(const Path& path, bool checkFileSystem)
{
    const uint32_t attributes = File::getAttributes(path.getNativePath());
    if (!ShareManager::isShareableAttributes(attributes))
        return false;
    // Symbolic links to folders are not followed: a share never leaves its folders.
    if (path.isDirectory() && (attributes & File::AttributeReparsePoint))
        return false;
    return !checkFileSystem || !File::isOnPseudoFileSystem(path.getNativePath());
}

bool ShareTree::_addFile(const std::string& parentTreePath, const std::string& name, const Path& path,
                         const TTHValue& tth, int64_t size, int64_t modified)
{
    ASSERT(path.isFile());
    const std::string key = Text::utf8ToLower(name);
    // Inside a folder the folder's own check covers the file system; a file root is
    // checked alone.
    if (!isShareablePath(path, parentTreePath.empty()))
        return false;
    Lock lock(m_lock);
    ShareItem* parent = nullptr;
    if (!canAddItem(parentTreePath, key, parent))
        return false;
    auto* item = new ShareItem(path, key);
    item->setTTH(tth);
    item->setSize(size);
    item->setModified(modified);
    placeNewItem(parent, item);
    LOG_DEBUG("Add new file " << path.getNativePath() << " " << tth.toBase32() << " " << size);
    return true;
}

void ShareTree::_removeItem(ShareItem* item)
{
    if (ShareItem* parent = item->getParent()) {
        parent->removeChild(item->getName());
        _updateRootSize(parent);
    } else {
        m_items.erase(item->getName().c_str());
    }
    LOG_DEBUG("Del " << item->getPath().getNativePath());
    // The index may still point at it until it is rebuilt.
    m_index.retire(item);
}

bool ShareTree::_containsFile(const Path& path, bool recursive)
{
    for (const Path& entry : File::listDirectory(path, "*")) {
        if (!entry.isDirectory())
            return true;
        if (recursive) {
            Path child = path;
            child.appendDirectory(entry.getName(true));
            if (_containsFile(child, true))
                return true;
        }
    }
    return false;
}
