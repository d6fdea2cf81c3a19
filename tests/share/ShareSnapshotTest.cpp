/*
 * ShareSnapshot::take is checked as it flattens a tree of ShareItem roots into one entry array.
 * Each entry's end marks one past its last descendant, only top-level entries keep their native
 * path, and every file's TTH is fed into the ShareIndex that is passed in. A second test bounds
 * the copy's memory. Roots owns the top-level items for each test.
 */
#include "share/ShareSnapshot.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "share/ShareIndex.h"
#include "share/ShareItem.h"

namespace
{
// Every file made by Roots::file carries this same TTH, so one lookup shows whether the index was
// fed.
const std::string FileTTH = std::string(38, 'F') + "Q";

// Top-level items as the tree keeps them, deleted with everything below them.
class Roots
{
public:
    ~Roots()
    {
        for (auto& entry : m_items)
            delete entry.second;
    }
    ShareItem* addFolder(const std::string& path, const std::string& name)
    {
        auto* item = new ShareItem(Path(path, Path::Directory), name);
        m_items.insert(item->getName().c_str(), item);
        return item;
    }
    void addFile(const std::string& path, const std::string& name, int64_t size)
    {
        m_items.insert(name.c_str(), file(path, name, size));
    }
    // Static, so nested files can be built without entering the top-level table.
    static ShareItem* file(const std::string& path, const std::string& name, int64_t size)
    {
        auto* item = new ShareItem(Path(path, Path::File), name);
        item->setTTH(TTHValue(FileTTH));
        item->setSize(size);
        item->setModified(1355270400);
        return item;
    }
    const CHash<ShareItem*>& items() const { return m_items; }

private:
    CHash<ShareItem*> m_items;
};
} // namespace

TEST(ShareSnapshotTest, copiesNamesPathsAndNestingAndFeedsTheIndex)
{
    Roots roots;
    ShareItem* films = roots.addFolder("/home/u/Films/", "films");
    ShareItem* old = new ShareItem(Path("/home/u/Films/old/", Path::Directory), "old");
    films->addChild(old);
    old->addChild(Roots::file("/home/u/Films/old/b.avi", "b.avi", 300));
    films->addChild(Roots::file("/home/u/Films/a.avi", "a.avi", 700));
    roots.addFile("/home/u/notes.txt", "notes.txt", 5);

    ShareIndex index;
    const ShareSnapshot snapshot = ShareSnapshot::take(roots.items(), &index);

    // Each of the five items appears once: films, old, a.avi, b.avi and notes.txt.
    ASSERT_EQ(snapshot.entries.size(), 5u);
    // Positions are looked up by name, so the checks depend only on nesting and not on sibling
    // order.
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < snapshot.entries.size(); ++i)
        at[snapshot.name(snapshot.entries[i])] = i;
    ASSERT_EQ(at.size(), 5u);
    const auto& top = snapshot.entries[at["films"]];
    EXPECT_TRUE(top.directory);
    EXPECT_EQ(snapshot.nativePath(top), "/home/u/Films/");
    // end is one past the last descendant: films at k spans k to k+3, so end is k+4.
    EXPECT_EQ(top.end - at["films"], 4u);   // itself, a.avi, old, b.avi
    EXPECT_EQ(snapshot.entries[at["old"]].end, at["b.avi"] + 1);
    EXPECT_EQ(snapshot.nativePath(snapshot.entries[at["old"]]), "");   // below the top: name only
    const auto& b = snapshot.entries[at["b.avi"]];
    EXPECT_EQ(b.size, 300);
    EXPECT_EQ(b.modified, 1355270400);
    EXPECT_EQ(b.tth.toText(), FileTTH);
    EXPECT_EQ(snapshot.nativePath(snapshot.entries[at["notes.txt"]]), "/home/u/notes.txt");
    EXPECT_EQ(snapshot.entries[at["notes.txt"]].size, 5);

    SharedFileRecord record;
    EXPECT_TRUE(index.findByTTH(FileTTH, record));
    // A fresh index finds nothing, so the hit above came from take.
    EXPECT_FALSE(ShareIndex().findByTTH(FileTTH, record));
}

// The copy lives beside the tree and its index during every save: with a big share it set
// the process's peak. It holds 64 bytes an item plus the names, without growth slack and
// without a heap block per long name.
TEST(ShareSnapshotTest, holdsSixtyFourBytesAnItemPlusItsNames)
{
    Roots roots;
    ShareItem* folder = roots.addFolder("/srv/share/", "share");
    // Only top-level entries keep a path, so only the folder adds both its name and its native
    // path.
    size_t names = folder->getName().size() + std::string("/srv/share/").size();
    const int files = 3000;
    for (int i = 0; i < files; ++i) {
        const std::string name = "a rather long file name number " + std::to_string(i) + ".flac";
        folder->addChild(Roots::file("/srv/share/" + name, name, i));
        names += name.size();
    }

    // A null index means take makes only the copy.
    const ShareSnapshot snapshot = ShareSnapshot::take(roots.items(), nullptr);

    ASSERT_EQ(snapshot.entries.size(), files + 1u);
    EXPECT_LE(sizeof(ShareSnapshot::Entry), 64u);
    // With 3000 files this is 3001 × 64 = 192064 bytes, plus the name bytes counted above.
    EXPECT_LE(snapshot.heapBytes(), (files + 1) * 64 + names);
    EXPECT_EQ(snapshot.entries.capacity(), snapshot.entries.size());
}
