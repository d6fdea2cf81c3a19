#include "share/ShareTree.h"

#include "DataPaths.h"
#include "File.h"
#include "Log.h"
#include "Text.h"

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

ShareTree::ShareTree()
{
    load();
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

void ShareTree::_updateRootSize(ShareItem* item)
{
    ShareItem* top = item->getTop();
    auto it = m_roots.find(top->getName());
    if (it == m_roots.end())
        m_roots.emplace(top->getName(), FileInfo(top->getPath(), top->getSize()));
    else
        it->second.setSize(top->getSize());
}

int64_t ShareTree::getShareSize()
{
    Lock lock(m_lock);
    int64_t total = 0;
    for (const auto& [key, info] : m_roots)
        total += info.getSize();
    return total;
}

ShareTree::FileInfoMap ShareTree::getShareRoots()
{
    Lock lock(m_lock);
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
    // Roots that lie inside the new folder are taken in with their hashed items.
    std::map<std::string, ShareItem*> setAside;
    auto dropSetAside = [&setAside]() {
        for (auto& entry : setAside)
            delete entry.second;
        setAside.clear();
    };
    std::vector<std::string> takenIn;
    for (const auto& [rootKey, info] : m_roots) {
        if (info.getPath().getPath() == path.getPath() || info.getPath().isParentOf(path)) {
            dropSetAside();
            return false;
        }
        if (path.isParentOf(info.getPath())) {
            auto it = m_items.find(rootKey.c_str());
            if (it != m_items.end()) {
                ShareItem* item = it->second;
                m_items.erase(it);
                item->setParent(nullptr);
                setAside[rootKey] = item;
            }
            takenIn.push_back(rootKey);
        }
    }
    for (const std::string& rootKey : takenIn)
        m_roots.erase(rootKey);
    // A top-level item whose root left the table after a failed rescan must not stand in
    // for the new root's folder.
    if (ShareItem* stale = _findItem(key)) {
        _removeItem(stale);
        m_changed = true;
    }
    m_roots.emplace(key, FileInfo(path, 0));
    while (!setAside.empty()) {
        ShareItem* item = setAside.begin()->second;
        setAside.erase(setAside.begin());
        if (!placeTakenInItem(key, path, item)) {
            dropSetAside();
            return false;
        }
    }
    LOG_DEBUG("Add " << (path.isDirectory() ? "dir" : "file") << " to share '" << key << "' >> '"
                     << path.getNativePath() << "'");
    return true;
}

// Places a root that a new folder root took in below that root, adding the folders in
// between. The item is deleted when it cannot be placed.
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
                delete item;
                return false;
            }
            m_changed = true;
        }
        parentTreePath = joinTreePath(parentTreePath, parts[i]);
    }
    ShareItem* parent = _findItem(parentTreePath);
    item->setName(Text::utf8ToLower(parts.back()));
    if (!parent || !parent->addChild(item)) {
        delete item;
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
        m_roots[key] = FileInfo(path, size);
    _addFile(parentTreePath, key, path, tth, size, modified);
    m_changed = true;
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
    m_roots.erase(root);
    m_changed = true;
    return true;
}
