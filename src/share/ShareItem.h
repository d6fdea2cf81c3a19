#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CHash.h"
#include "Path.h"
#include "TTHValue.h"

// One node of the share tree, a file or a folder. A folder owns its children, keyed by
// their lower-cased names; its size is the total of every file below it, kept up to date
// by addChild and removeChild all the way up to the top-level item.
class ShareItem
{
public:
    using Children = CHash<ShareItem*>;

    ShareItem(const Path& path, const std::string& name);
    // Deletes the children with everything below them.
    virtual ~ShareItem();
    ShareItem(const ShareItem&) = delete;
    ShareItem& operator=(const ShareItem&) = delete;

    // Refuses a name that is present; otherwise stores the child, sets its parent and adds
    // its size to this item and every ancestor.
    bool addChild(ShareItem* child);
    // Subtracts the child's size upwards and drops the entry; the child is not deleted.
    void removeChild(const std::string& name);
    bool hasChild(const std::string& name) const { return m_children && m_children->contains(name.c_str()); }
    ShareItem* getChild(const std::string& name) const;
    // Empty for files and empty folders.
    const Children& getChildren() const;

    // The stored name, or the last component of the path when none is stored.
    std::string getName() const;
    void setName(const std::string& name) { m_name = name; }
    // The names from the top-level item down to this one, joined by "/".
    std::string getTreePath() const;

    ShareItem* getParent() const { return m_parent; }
    void setParent(ShareItem* parent) { m_parent = parent; }
    // The top-level ancestor (this item at the top).
    ShareItem* getTop();
    const Path& getPath() const { return m_path; }
    bool isDirectory() const { return m_path.isDirectory(); }

    int64_t getSize() const { return m_size; }
    // For a file without a parent (a parent's total changes only through its children).
    void setSize(int64_t size) { m_size = size; }
    int64_t getModified() const { return m_modified; }
    void setModified(int64_t modified) { m_modified = modified; }
    const TTHValue& getTTH() const { return m_tth; }
    void setTTH(const TTHValue& tth) { m_tth = tth; }
    // Unix seconds of the last completed rescan, 0 = never; kept on top-level items.
    int64_t getLastRescan() const { return m_lastRescan; }
    void setLastRescan(int64_t time) { m_lastRescan = time; }

private:
    void addSizeUpwards(int64_t delta);

    ShareItem* m_parent = nullptr;
    // Made with the first child: a table starts with a bucket array of its own, which
    // files (most items) never need.
    std::unique_ptr<Children> m_children;
    int64_t m_lastRescan = 0;
    Path m_path;
    std::string m_name;
    int64_t m_size = 0;
    int64_t m_modified = 0;
    TTHValue m_tth;
};
