#include "share/ShareItem.h"

ShareItem::ShareItem(const Path& path, const std::string& name) : m_path(path), m_name(name) {}

ShareItem::~ShareItem()
{
    for (auto& entry : m_children)
        delete entry.second;
}

bool ShareItem::addChild(ShareItem* child)
{
    const std::string name = child->getName();
    if (!CHash<ShareItem*>::isValidKey(name.c_str()) || hasChild(name))
        return false;
    m_children.insert(name.c_str(), child);
    child->setParent(this);
    addSizeUpwards(child->getSize());
    return true;
}

void ShareItem::removeChild(const std::string& name)
{
    auto it = m_children.find(name.c_str());
    if (it == m_children.end())
        return;
    addSizeUpwards(-it->second->getSize());
    m_children.erase(it);
}

ShareItem* ShareItem::getChild(const std::string& name) const
{
    auto it = m_children.find(name.c_str());
    return it == m_children.end() ? nullptr : it->second;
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
