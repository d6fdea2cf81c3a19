#include "share/ShareItem.h"

ShareItem::ShareItem(const Path& path, const std::string& name) : m_path(path), m_name(name) {}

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
    if (!CHash<ShareItem*>::isValidKey(name.c_str()) || hasChild(name))
        return false;
    if (!m_children)
        m_children = std::make_unique<Children>();
    m_children->insert(name.c_str(), child);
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

std::string ShareItem::getName() const
{
    return m_name.empty() ? m_path.getName(true) : m_name;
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
    for (ShareItem* item = this; item; item = item->m_parent)
        item->m_size += delta;
}
