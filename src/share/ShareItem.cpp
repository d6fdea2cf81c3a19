/*
 * Items form a tree in which each folder owns its children in a table keyed by name, created with
 * the first child. Every size change runs up through all ancestors. Each item stores either its
 * whole path or only its name on disk relative to its parent, with m_wholePath telling which.
 * setParent switches between the two forms, and getPath rebuilds the full path by walking up the
 * parents.
 */
#include "share/ShareItem.h"

ShareItem::ShareItem(const Path& path, const std::string& name)
    : m_name(name.empty() ? path.getName(true) : name), m_location(path.getPath()), m_directory(path.isDirectory())
{
}

ShareItem::~ShareItem()
{
    if (!m_children)
        return;
    for (const auto& entry : *m_children)
        delete entry.second;
}

const ShareItem::Children& ShareItem::getChildren() const
{
    // Never destroyed, so that items deleted late at exit can still be walked.
    static const Children* const none = new Children;
    return m_children ? *m_children : *none;
}

bool ShareItem::addChild(ShareItem* child)
{
    const std::string name = child->getName();
    // On refusal, the caller still owns the child.
    if (!CHash<ShareItem*>::isValidKey(name.c_str()) || hasChild(name))
        return false;
    if (!m_children)
        m_children = std::make_unique<Children>();
    m_children->insert(name.c_str(), child);
    // The parent is set before the size is added, since the new path form depends on the parent.
    child->setParent(this);
    addSizeUpwards(child->getSize());
    return true;
}

void ShareItem::removeChild(const std::string& name)
{
    if (!m_children)
        return;
    auto it = m_children->find(name.c_str());
    if (it == m_children->end())
        return;
    // The child's size is subtracted while the entry still exists; the child keeps its m_parent.
    addSizeUpwards(-it->second->getSize());
    m_children->erase(it);
}

ShareItem* ShareItem::getChild(const std::string& name) const
{
    if (!m_children)
        return nullptr;
    auto it = m_children->find(name.c_str());
    return it == m_children->end() ? nullptr : it->second;
}

void ShareItem::setName(const std::string& name)
{
    // A name on disk left out because it was the tree name is kept before that changes.
    if (!m_wholePath && m_location.empty())
        m_location = m_name;
    m_name = name;
    if (!m_wholePath && m_location == m_name)
        m_location.clear();
}

void ShareItem::setParent(ShareItem* parent)
{
    if (parent == m_parent)
        return;
    // The whole path is taken from the old parent before the link changes.
    m_location = getPath().getPath();
    m_wholePath = true;
    m_parent = parent;
    if (!parent || !parent->isDirectory())
        return;
    const std::string folder = parent->getPath().getPath();
    // Folder paths end in '/'. For example, the folder "/srv/" and the location "/srv/films/" give
    // "films", found by substr(5, 11-5-1).
    const size_t slash = m_directory ? 1 : 0;
    if (m_location.size() <= folder.size() + slash || m_location.compare(0, folder.size(), folder) != 0)
        return;
    std::string name = m_location.substr(folder.size(), m_location.size() - folder.size() - slash);
    m_location = name == m_name ? std::string() : std::move(name);
    m_wholePath = false;
}

Path ShareItem::getPath() const
{
    if (m_wholePath)
        return Path(m_location, m_directory ? Path::Directory : Path::File);
    // The relative form has a parent here, so the recursion ends at an item holding a whole path.
    Path path = m_parent->getPath();
    const std::string& name = m_location.empty() ? m_name : m_location;
    if (m_directory)
        path.appendDirectory(name);
    else
        path.appendFile(name);
    return path;
}

std::string ShareItem::getTreePath() const
{
    std::string path = getName();
    for (const ShareItem* item = m_parent; item; item = item->m_parent)
        path = item->getName() + "/" + path;
    return path;
}

ShareItem* ShareItem::getTop()
{
    ShareItem* item = this;
    while (item->m_parent)
        item = item->m_parent;
    return item;
}

void ShareItem::addSizeUpwards(int64_t delta)
{
    // The loop includes this item itself.
    for (ShareItem* item = this; item; item = item->m_parent)
        item->m_size += delta;
}
