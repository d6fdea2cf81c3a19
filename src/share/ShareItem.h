#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CHash.h"
#include "Path.h"
#include "TTHValue.h"
#include "share/PackedTTH.h"

// One node of the share tree, a file or a folder. A folder owns its children, keyed by
// their lower-cased names; its size is the total of every file below it, kept up to date
// by addChild and removeChild all the way up to the top-level item.
//
// A large share holds one item per file, so an item keeps little: below a folder only its
// name on disk (the path is the folder's path and that name), and its TTH as bytes.
class ShareItem
{
public:
    using Children = CHash<ShareItem*>;

    ShareItem(const Path& path, const std::string& name);
    // Deletes the children with everything below them.
    ~ShareItem();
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

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name);
    // The names from the top-level item down to this one, joined by "/".
    std::string getTreePath() const;

    ShareItem* getParent() const { return m_parent; }
    // Keeps the path: moved below a folder, the item keeps only what follows the
    // folder's path; moved to the top, it keeps its whole path again.
    void setParent(ShareItem* parent);
    // The top-level ancestor (this item at the top).
    ShareItem* getTop();
    Path getPath() const;
    bool isDirectory() const { return m_directory; }

    int64_t getSize() const { return m_size; }
    // For a file without a parent (a parent's total changes only through its children).
    void setSize(int64_t size) { m_size = size; }
    int64_t getModified() const { return m_modified; }
    void setModified(int64_t modified) { m_modified = modified; }
    TTHValue getTTH() const { return m_tth.toTTHValue(); }
    const PackedTTH& getPackedTTH() const { return m_tth; }
    void setTTH(const TTHValue& tth) { m_tth = PackedTTH(tth); }
    // Unix seconds of the last completed rescan, 0 = never; kept on top-level items.
    int64_t getLastRescan() const { return m_lastRescan; }
    void setLastRescan(int64_t time) { m_lastRescan = time; }

private:
    void addSizeUpwards(int64_t delta);

    ShareItem* m_parent = nullptr;
    // Made with the first child: a table starts with a bucket array of its own, which
    // files (most items) never need.
    std::unique_ptr<Children> m_children;
    // The tree name, lower-cased.
    std::string m_name;
    // Without a parent, or when the path does not follow from the parent's: the whole
    // '/'-form path. Below a folder: the name on disk, or nothing when that is m_name.
    std::string m_location;
    int64_t m_size = 0;
    int64_t m_modified = 0;
    int64_t m_lastRescan = 0;
    PackedTTH m_tth;
    bool m_directory = false;
    bool m_wholePath = true;   // m_location holds the whole path
};
