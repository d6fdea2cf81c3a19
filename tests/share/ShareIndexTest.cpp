#include "share/ShareIndex.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "share/ShareItem.h"

namespace
{
const std::string SongTTH = std::string(38, 'S') + "Q";

// A tree without disk: "top/" with the given files and folders directly below it.
class IndexedTree
{
public:
    IndexedTree() : m_top(new ShareItem(Path("/share/", Path::Directory), "top")) { m_index.add(*m_top); }

    void addFile(const std::string& name, const std::string& tth = std::string(39, 'B'))
    {
        auto* item = new ShareItem(Path("/share/" + name, Path::File), lowered(name));
        item->setTTH(TTHValue(tth));
        item->setSize(100);
        m_top->addChild(item);
        m_index.add(*item);
    }
    void addFolder(const std::string& name)
    {
        auto* item = new ShareItem(Path("/share/" + name + "/", Path::Directory), lowered(name));
        m_top->addChild(item);
        m_index.add(*item);
    }
    // Taken out of the tree the way the tree does it: the index keeps it until rebuilt.
    void removeFile(const std::string& name)
    {
        ShareItem* item = m_top->getChild(lowered(name));
        m_top->removeChild(lowered(name));
        m_index.retire(item);
    }
    void rehash(const std::string& name, const std::string& tth) { m_top->getChild(lowered(name))->setTTH(TTHValue(tth)); }
    void clear() { m_index.clear(); }
    std::vector<SharedFileRecord> records(const std::string& query, int32_t type) const
    {
        DCParser::SearchCommand command;
        command.query = query;
        command.type = type;
        return m_index.search(command);
    }
    std::vector<std::string> search(const std::string& query, int32_t type) const
    {
        std::vector<std::string> names;
        for (const SharedFileRecord& record : records(query, type))
            names.push_back(record.name);
        return names;
    }

private:
    // Tree names are lower-cased; the index lowers again on its own.
    static std::string lowered(const std::string& name)
    {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }

    std::unique_ptr<ShareItem> m_top;
    ShareIndex m_index;
};

using Names = std::vector<std::string>;
} // namespace

TEST(ShareIndexTest, matchesInsideOneNameWithTypes)
{
    IndexedTree tree;
    tree.addFile("The Matrix.avi");
    tree.addFolder("matrix");
    tree.addFile("X Men 2.mkv");
    tree.addFile("xa");
    tree.addFile("by");
    tree.addFile("notes.xyz");

    const struct
    {
        const char* query;
        int32_t type;
        Names expected;
    } cases[] = {
        {"matrix", 1, {"top/the matrix.avi", "top/matrix"}},
        {"MATRIX", 7, {"top/the matrix.avi"}},
        {"matrix", 8, {"top/matrix"}},
        {"matrix", 0, {}},
        {"x$men", 1, {"top/x men 2.mkv"}},
        {"ab", 1, {}},                   // only across the end of xa and the start of by
        {"top", 1, {"top"}},             // an item's own name, not its folder's
        {"notes", 0, {"top/notes.xyz"}}, // an extension the table does not know
        {"notes", 1, {"top/notes.xyz"}},
        {"notes", 4, {}},
        {"missing", 1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, tree.search(c.query, c.type)) << c.query << " type " << c.type;
}

TEST(ShareIndexTest, looksAtTenHitsAtMost)
{
    IndexedTree tree;
    for (int i = 1; i <= 12; ++i)
        tree.addFile("song" + std::to_string(i) + ".mp3");
    tree.addFile("song13.avi");
    Names firstTen;
    for (int i = 1; i <= 10; ++i)
        firstTen.push_back("top/song" + std::to_string(i) + ".mp3");
    EXPECT_EQ(firstTen, tree.search("song", 2));
    // Ten audio hits are used up before the video file.
    EXPECT_EQ(Names {}, tree.search("song", 7));
}

TEST(ShareIndexTest, findsFilesByTTH)
{
    IndexedTree tree;
    tree.addFile("a.avi");
    tree.addFile("b.avi", SongTTH);
    tree.addFolder("folder");
    const struct
    {
        std::string query;
        Names expected;
    } cases[] = {
        {"TTH:" + SongTTH, {"top/b.avi"}},
        {"XYZ:" + SongTTH, {"top/b.avi"}},   // the prefix is not checked
        {"TTH:" + SongTTH.substr(1), {}},
        {"TTH:" + SongTTH + "S", {}},
        {"TTH:" + std::string(39, 'A'), {}},
        {"TTH:", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, tree.search(c.query, 9)) << c.query;
}

// The table keeps hashes as bytes: the text of each must come back as it went in, also
// where its last character carries bits beyond the 24 bytes.
TEST(ShareIndexTest, findsTheFileIndexedLastAndGivesItsHashBackAsItCame)
{
    const std::string oddTail = std::string(39, 'B');   // 'B' sets one of the spare bits
    IndexedTree tree;
    tree.addFile("first.avi", SongTTH);
    tree.addFile("odd.avi", oddTail);
    tree.addFile("second.avi", SongTTH);
    EXPECT_EQ(Names {"top/second.avi"}, tree.search("TTH:" + SongTTH, 9));
    const auto odd = tree.records("TTH:" + oddTail, 9);
    ASSERT_EQ(1u, odd.size());
    EXPECT_EQ(oddTail, odd[0].tth.toBase32());
    EXPECT_EQ("/share/odd.avi", odd[0].path.getPath());
    // The same 24 bytes with other spare bits are another text, so another hash.
    EXPECT_EQ(Names {}, tree.search("TTH:" + std::string(38, 'B') + "A", 9));
    // Added after a look-up (which sorted the table).
    tree.addFile("third.avi", std::string(38, '7') + "Q");
    EXPECT_EQ(Names {"top/third.avi"}, tree.search("TTH:" + std::string(38, '7') + "Q", 9));
    EXPECT_EQ(Names {"top/second.avi"}, tree.search("TTH:" + SongTTH, 9));
}

TEST(ShareIndexTest, answersFromTheItemsAsTheyAreNowUntilRebuilt)
{
    const std::string otherTTH = std::string(38, 'O') + "Q";
    IndexedTree tree;
    tree.addFile("gone.avi", otherTTH);
    tree.addFile("kept.avi", SongTTH);
    tree.removeFile("gone.avi");
    tree.rehash("kept.avi", std::string(38, 'N') + "Q");
    // A removed file stays findable until the next rebuild; a file hashed again is no
    // longer found by its old TTH, which would serve other bytes under that hash.
    EXPECT_EQ(Names {"top/gone.avi"}, tree.search("gone", 1));
    EXPECT_EQ(Names {"top/gone.avi"}, tree.search("TTH:" + otherTTH, 9));
    EXPECT_EQ(Names {"top/kept.avi"}, tree.search("kept", 1));
    EXPECT_EQ(Names {}, tree.search("TTH:" + SongTTH, 9));
    tree.clear();
    EXPECT_EQ(Names {}, tree.search("gone", 1));
}
