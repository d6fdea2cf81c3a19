#include "share/ShareTree.h"

#include <malloc.h>

#include "DataPaths.h"
#include "File.h"
#include "Log.h"
#include "Text.h"
#include "share/ShareHasher.h"

namespace
{
std::vector<std::string> splitTreePath(const std::string& treePath)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= treePath.size()) {
        size_t end = treePath.find('/', start);
        if (end == std::string::npos)
            end = treePath.size();
        if (end > start)
            parts.push_back(treePath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A share name becomes a key of the tables and the first component of tree paths.
bool isValidShareKey(const std::string& key)
{
    return !key.empty() && key.find('/') == std::string::npos;
}
} // namespace

std::string ShareTree::joinTreePath(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

ShareTree::ShareTree() = default;

void ShareTree::returnFreedMemory()
{
    // Reading share.xml, saving it and building a file list each hold a copy of the tree
    // or the file's text for a moment. The allocator keeps those freed pages unless told
    // to give them back, and for a large share they are most of the process's memory.
    malloc_trim(0);
}

ShareTree::~ShareTree()
{
    for (auto& entry : m_items)
        delete entry.second;
}

std::string ShareTree::getSharePath()
{
    if (dataPath.empty())
        initDataPaths();
    return dataPath + "share.xml";
}

ShareItem* ShareTree::_findItem(const std::string& treePath) const
{
    const std::vector<std::string> parts = splitTreePath(treePath);
    if (parts.empty())
        return nullptr;
    auto top = m_items.find(Text::utf8ToLower(parts[0]).c_str());
    if (top == m_items.end())
        return nullptr;
    ShareItem* item = top->second;
    for (size_t i = 1; i < parts.size() && item; ++i)
        item = item->getChild(Text::utf8ToLower(parts[i]));
    return item;
}

bool ShareTree::itemExists(const std::string& treePath)
{
    Lock lock(m_lock);
    return _findItem(treePath) != nullptr;
}

TTHValue ShareTree::findTTHByTreePath(const std::string& treePath)
{
    Lock lock(m_lock);
    const ShareItem* item = _findItem(treePath);
    return item && !item->isDirectory() ? item->getTTH() : TTHValue();
}

void ShareTree::_updateRootSize(ShareItem* item)
{
    // Only the root operations and loading make roots: a rescan that ends after its root
    // was removed must not bring the root back.
    ShareItem* top = item->getTop();
    setRootSize(top->getName(), top->getSize());
}

void ShareTree::putRoot(const std::string& key, const FileInfo& info)
{
    RootsLock lock(m_rootsLock);
    m_roots[key] = info;
}

void ShareTree::dropRoot(const std::string& key)
{
    RootsLock lock(m_rootsLock);
    m_roots.erase(key);
}

void ShareTree::setRootSize(const std::string& key, int64_t size)
{
    RootsLock lock(m_rootsLock);
    auto it = m_roots.find(key);
    if (it != m_roots.end())
        it->second.setSize(size);
}

int64_t ShareTree::getShareSize()
{
    RootsLock lock(m_rootsLock);
    int64_t total = 0;
    for (const auto& [key, info] : m_roots)
        total += info.getSize();
    return total;
}

ShareTree::FileInfoMap ShareTree::getShareRoots()
{
    RootsLock lock(m_rootsLock);
    return m_roots;
}

bool ShareTree::findByTTH(const std::string& tth, SharedFileRecord& record)
{
    Lock lock(m_lock);
    return m_index.findByTTH(tth, record);
}

std::vector<SharedFileRecord> ShareTree::search(const DCParser::SearchCommand& command)
{
    Lock lock(m_lock);
    return m_index.search(command);
}

void ShareTree::setChanged()
{
    Lock lock(m_lock);
    m_changed = true;
}

bool ShareTree::addShare(const std::string& name, const Path& path)
{
    Lock lock(m_lock);
    const std::string key = Text::utf8ToLower(name);
    if (!isValidShareKey(key) || m_roots.count(key))
        return false;
    std::vector<std::string> inside;
    for (const auto& [rootKey, info] : m_roots) {
        if (info.getPath().getPath() == path.getPath() || info.getPath().isParentOf(path))
            return false;
        if (path.isParentOf(info.getPath()))
            inside.push_back(rootKey);
    }
    // A top-level item whose root left the table after a failed rescan must not stand in
    // for the new root's folder.
    if (ShareItem* stale = _findItem(key)) {
        _removeItem(stale);
        m_changed = true;
    }
    // Roots that lie inside the new folder are taken in with their hashed items.
    std::vector<TakenInRoot> takenIn;
    for (const std::string& rootKey : inside) {
        TakenInRoot root {rootKey, m_roots.at(rootKey), nullptr, false};
        auto it = m_items.find(rootKey.c_str());
        if (it != m_items.end()) {
            root.item = it->second;
            m_items.erase(it);
            root.item->setParent(nullptr);
        }
        dropRoot(rootKey);
        takenIn.push_back(root);
    }
    putRoot(key, FileInfo(path, 0));
    bool placed = true;
    try {
        // The folder's item comes at once, so that share.xml holds the new root from the
        // next save on, long before its first rescan ends (a file root is written once
        // it is hashed: share.xml has no place for a file without its TTH).
        if (path.isDirectory()) {
            _addDir(std::string(), key, path);
            m_changed = true;
        }
        for (TakenInRoot& root : takenIn) {
            if (root.item && !placeTakenInItem(key, path, root.item)) {
                placed = false;
                break;
            }
            root.placed = true;
        }
    } catch (const Exception& e) {
        LOG_ERROR("Add share '" << key << "': " << e.getError());
        placed = false;
    } catch (const std::exception& e) {
        LOG_ERROR("Add share '" << key << "': " << e.what());
        placed = false;
    }
    if (!placed) {
        undoTakeIn(key, takenIn);
        return false;
    }
    m_failedAt.erase(key);
    noteRootChange(key);
    LOG_DEBUG("Add " << (path.isDirectory() ? "dir" : "file") << " to share '" << key << "' >> '"
                     << path.getNativePath() << "'");
    return true;
}

// A new root that could not take its inner roots in leaves everything as it was: the
// inner roots come back with their items, and the new root goes.
void ShareTree::undoTakeIn(const std::string& key, const std::vector<TakenInRoot>& takenIn)
{
    for (const TakenInRoot& root : takenIn) {
        if (root.item) {
            if (root.placed) {
                ShareItem* parent = root.item->getParent();
                parent->removeChild(root.item->getName());
                root.item->setParent(nullptr);
            }
            root.item->setName(root.key);
            m_items.insert(root.key.c_str(), root.item);
        }
        putRoot(root.key, root.info);
    }
    if (ShareItem* top = _findItem(key))
        _removeItem(top);
    dropRoot(key);
}

// Places a root that a new folder root took in below that root, adding the folders in
// between. False when it cannot be placed; the item stays the caller's.
bool ShareTree::placeTakenInItem(const std::string& key, const Path& root, ShareItem* item)
{
    std::string relative = item->getPath().getPath().substr(root.getPath().size());
    std::string treePath = key + "/" + relative;
    while (!treePath.empty() && treePath.back() == '/')
        treePath.pop_back();
    const std::vector<std::string> parts = splitTreePath(treePath);
    std::string parentTreePath;
    Path folder = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0)
            folder.appendDirectory(parts[i]);
        if (!itemExists(joinTreePath(parentTreePath, parts[i]))) {
            if (!_addDir(parentTreePath, parts[i], folder)) {
                LOG_ERROR("Error while share parent path of existing item");
                return false;
            }
            m_changed = true;
        }
        parentTreePath = joinTreePath(parentTreePath, parts[i]);
    }
    ShareItem* parent = _findItem(parentTreePath);
    const std::string name = item->getName();
    item->setName(Text::utf8ToLower(parts.back()));
    if (!parent || !parent->addChild(item)) {
        item->setName(name);
        return false;
    }
    _updateRootSize(parent);
    m_changed = true;
    return true;
}

bool ShareTree::addFile(const std::string& name, const Path& path, const TTHValue& tth, int64_t size)
{
    Lock lock(m_lock);
    const std::string key = Text::utf8ToLower(name);
    if (!isValidShareKey(key) || m_items.contains(key.c_str()))
        return false;
    ShareItem* container = nullptr;
    for (auto& entry : m_items) {
        if (entry.second->getPath().isParentOf(path)) {
            container = entry.second;
            break;
        }
    }
    std::string parentTreePath;
    if (container) {
        parentTreePath = container->getTreePath();
        ShareItem* current = container;
        const std::string relative = path.getPath().substr(container->getPath().getPath().size());
        const size_t lastSlash = relative.rfind('/');
        const std::vector<std::string> folders =
            splitTreePath(lastSlash == std::string::npos ? std::string() : relative.substr(0, lastSlash));
        for (const std::string& folder : folders) {
            if (!current->hasChild(Text::utf8ToLower(folder))) {
                Path folderPath = current->getPath();
                folderPath.appendDirectory(folder);
                if (!_addDir(parentTreePath, folder, folderPath))
                    return false;
            }
            current = _findItem(joinTreePath(parentTreePath, folder));
            if (!current)
                return false;
            parentTreePath = current->getTreePath();
        }
    } else if (m_roots.count(key)) {
        // A file root must not replace a root of the same name that has no item yet.
        return false;
    }
    int64_t modified = 0;
    try {
        File file(path.getNativePath(), File::Read, File::Open, File::RegularOnly);
        modified = static_cast<int64_t>(file.getLastModified());
    } catch (const FileException& e) {
        LOG_ERROR(e.getError());
        return false;
    }
    if (!container)
        putRoot(key, FileInfo(path, size));
    _addFile(parentTreePath, key, path, tth, size, modified);
    m_changed = true;
    noteRootChange(container ? container->getName() : key);
    return true;
}

bool ShareTree::removeShare(const std::string& name)
{
    Lock lock(m_lock);
    const std::string key = Text::utf8ToLower(name);
    auto root = m_roots.find(key);
    if (root == m_roots.end())
        return false;
    if (ShareItem* item = _findItem(key))
        _removeItem(item);
    dropRoot(key);
    m_failedAt.erase(key);
    m_changed = true;
    noteRootChange(key);
    return true;
}

void ShareTree::setStopping(bool stopping)
{
    m_stopping = stopping;
}

void ShareTree::noteRootChange(const std::string& topKey)
{
    m_outdatedTops[topKey] = ++m_rootChanges;
    m_rootsChanged = true;
}

void ShareTree::setHasher(ShareHasher* hasher)
{
    m_hasher = hasher;
}

void ShareTree::setSaveListener(std::function<void()> listener)
{
    m_saveListener = std::move(listener);
}

TTHValue ShareTree::hashFile(const Path& path, int64_t size)
{
    const auto keepGoing = [this] { return keepScanning(); };
    return m_hasher ? m_hasher->hash(path, size, keepGoing) : calculateTTH(path, size, keepGoing);
}

bool ShareTree::keepScanning()
{
    saveIfRootsChanged();
    return !m_stopping;
}

void ShareTree::saveIfRootsChanged()
{
    if (m_rootsChanged.exchange(false))
        saveRoots();
}

bool ShareTree::saveRootChanges()
{
    if (m_rootsChanged.exchange(false) || m_saveFailed)
        return saveRoots();
    return true;
}
