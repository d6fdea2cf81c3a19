// The rescan between its files and hash blocks: a root change made meanwhile is saved at
// once and never undone by the hash, a stop cuts a hash short, and a file that cannot be
// hashed, or is written to while it is hashed, waits for the next rescan instead of being
// hashed (and saved) every second.
#include "share/ShareTree.h"

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ShareFixture.h"

namespace
{
// Three hash blocks: the hash pauses before each.
const std::string BigContent(3 << 20, 'z');

// A tree that runs test actions at the first pause of a rescan: `before` ahead of the
// tree's own pause work (saving a root change), `after` behind it.
class PausingTree : public ShareTree
{
public:
    std::function<void()> before;
    std::function<void()> after;
    bool goOn = true;   // false: the rescan is told to give up at every pause
    int pauses = 0;

protected:
    bool keepScanning() override
    {
        ++pauses;
        runOnce(before);
        const bool result = ShareTree::keepScanning() && goOn;
        runOnce(after);
        return result;
    }

private:
    static void runOnce(std::function<void()>& action)
    {
        if (!action)
            return;
        std::function<void()> run = std::move(action);
        action = nullptr;
        run();
    }
};

bool hasRoot(ShareTree& tree, const std::string& key)
{
    return tree.getShareRoots().count(key) != 0;
}
} // namespace

class ShareTreeRescanTest : public ShareFixture
{
protected:
    std::string shareXml() const { return File::exists(dataPath + "share.xml") ? m_sandbox.readFile("data/share.xml") : ""; }
};

TEST_F(ShareTreeRescanTest, rootChangesDuringAHashAreSavedAtOnceAndStay)
{
    write("big.bin", BigContent);
    write("Music/song.mp3", "song");
    PausingTree tree;
    ASSERT_TRUE(tree.addShare("big", file("big.bin")));
    std::string savedMidHash;
    tree.before = [&] { ASSERT_TRUE(tree.addShare("music", folder("Music"))); };
    tree.after = [&] { savedMidHash = shareXml(); };
    tree.tick(1000);
    EXPECT_NE(std::string::npos, savedMidHash.find("<Dir name=\"music\" path=\"" + at("Music/") + "\"/>"));
    SharedFileRecord record;
    EXPECT_TRUE(tree.findByTTH(rhashTTH(at("big.bin")), record));

    // A file root removed while it is hashed stays removed.
    write("other.bin", BigContent + "x");
    ASSERT_TRUE(tree.addShare("other", file("other.bin")));
    tree.before = [&] { ASSERT_TRUE(tree.removeShare("other")); };
    tree.after = [&] { savedMidHash = shareXml(); };
    tree.tick(1001);
    EXPECT_EQ(std::string::npos, savedMidHash.find("other.bin"));
    EXPECT_FALSE(hasRoot(tree, "other"));
    EXPECT_FALSE(tree.itemExists("other"));
    EXPECT_EQ(std::string::npos, shareXml().find("other.bin"));
    EXPECT_EQ(int64_t {(3 << 20) + 4}, tree.getShareSize());
}

// A root change during a long rescan writes the changed roots and copies the others from
// share.xml as they were stored, instead of walking the whole tree and writing it again:
// the answer to /share/add waits for one new element. The end of the rescan stores what it
// found.
TEST_F(ShareTreeRescanTest, rootChangeDuringARescanCopiesTheOtherRootsAsStored)
{
    write("Archive/old.txt", "archived");
    const std::string changed = write("Changed/a.txt", "first");
    write("Music/song.mp3", "song");
    PausingTree tree;
    ASSERT_TRUE(tree.addShare("archive", folder("Archive")));
    ASSERT_TRUE(tree.addShare("changed", folder("Changed")));
    tree.tick(1000);
    const TTHValue stored(rhashTTH(changed));
    ASSERT_NE(std::string::npos, shareXml().find(stored.toBase32()));

    // Roots are rescanned in name order: "changed" is hashed again before "zbig" pauses.
    write("Changed/a.txt", "second");
    setModified(changed, 1355270400);
    write("zbig.bin", BigContent);
    ASSERT_TRUE(tree.addShare("zbig", file("zbig.bin")));
    std::string savedMidRescan;
    std::function<void()> onceRehashed = [&] {
        if (tree.findTTHByTreePath("changed/a.txt") == stored) {
            tree.before = onceRehashed;
            return;
        }
        ASSERT_TRUE(tree.addShare("music", folder("Music")));
        ASSERT_TRUE(tree.removeShare("archive"));
        tree.after = [&] { savedMidRescan = shareXml(); };
    };
    tree.before = onceRehashed;
    tree.tick(1001 + ShareTree::RescanInterval);

    const std::string rehashed = rhashTTH(changed);
    EXPECT_NE(std::string::npos, savedMidRescan.find("<Dir name=\"music\" path=\"" + at("Music/") + "\"/>"));
    EXPECT_EQ(std::string::npos, savedMidRescan.find(at("Archive/")));
    EXPECT_NE(std::string::npos, savedMidRescan.find(stored.toBase32()));
    EXPECT_EQ(std::string::npos, savedMidRescan.find(rehashed));
    EXPECT_NE(std::string::npos, shareXml().find(rehashed));
    EXPECT_NE(std::string::npos, shareXml().find(at("Music/")));
    EXPECT_EQ(std::string::npos, shareXml().find(at("Archive/")));
    SharedFileRecord record;
    EXPECT_TRUE(tree.findByTTH(rhashTTH(at("zbig.bin")), record));

    // What was saved in the middle loads, with the roots of that moment.
    write("data/share.xml", savedMidRescan);
    ShareTree loaded;
    loaded.load();
    EXPECT_EQ(stored, loaded.findTTHByTreePath("changed/a.txt"));
    EXPECT_EQ(1u, loaded.getShareRoots().count("music"));
    EXPECT_EQ(0u, loaded.getShareRoots().count("archive"));

    // Copied elements sit in the file as a whole save writes them.
    write("Extra/e.txt", "extra");
    ASSERT_TRUE(tree.addShare("extra", folder("Extra")));
    ASSERT_TRUE(tree.saveRootChanges());
    const std::string spliced = shareXml();
    ASSERT_TRUE(tree.save());
    EXPECT_EQ(shareXml(), spliced);
}

TEST_F(ShareTreeRescanTest, stopCutsAHashShortAndKeepsTheRoot)
{
    write("big.bin", BigContent);
    PausingTree tree;
    ASSERT_TRUE(tree.addShare("big", file("big.bin")));
    tree.before = [&] { tree.setStopping(true); };
    tree.tick(1000);
    EXPECT_EQ(1, tree.pauses);   // the first block was never read
    EXPECT_TRUE(hasRoot(tree, "big"));
    EXPECT_FALSE(tree.itemExists("big"));

    tree.setStopping(false);
    tree.tick(1001);   // not held back as a failure: hashed at once
    SharedFileRecord record;
    EXPECT_TRUE(tree.findByTTH(rhashTTH(at("big.bin")), record));
}

TEST_F(ShareTreeRescanTest, fileRootThatCannotBeHashedWaitsForTheNextRescan)
{
    write("big.bin", BigContent);
    PausingTree tree;
    ASSERT_TRUE(tree.addShare("big", file("big.bin")));
    tree.goOn = false;
    tree.tick(1000);
    EXPECT_EQ(1, tree.pauses);
    EXPECT_TRUE(hasRoot(tree, "big"));
    ASSERT_EQ(0, unlink((dataPath + "share.xml").c_str()));

    tree.tick(1001);
    tree.tick(1000 + ShareTree::RescanInterval);
    EXPECT_EQ(1, tree.pauses);   // not hashed again
    EXPECT_FALSE(File::exists(dataPath + "share.xml"));   // nor saved again

    tree.goOn = true;
    tree.tick(1001 + ShareTree::RescanInterval);
    SharedFileRecord record;
    EXPECT_TRUE(tree.findByTTH(rhashTTH(at("big.bin")), record));
}

// A file written to while it is hashed keeps no hash of that moment: the write may fall
// in the second of the time it had, and the stored time would then hide it for good.
TEST_F(ShareTreeRescanTest, fileWrittenWhileItIsHashedIsHashedAgainLater)
{
    const std::string big = write("big.bin", BigContent);
    constexpr time_t Written = 1355270400;
    setModified(big, Written);
    PausingTree tree;
    ASSERT_TRUE(tree.addShare("big", file("big.bin")));
    tree.before = [&] {
        std::ofstream(big, std::ios::app) << "more";
        setModified(big, Written);
    };
    tree.tick(1000);
    EXPECT_FALSE(tree.itemExists("big"));

    tree.tick(1001 + ShareTree::RescanInterval);
    SharedFileRecord record;
    EXPECT_TRUE(tree.findByTTH(rhashTTH(big), record));
}

TEST_F(ShareTreeRescanTest, newFileWithTheEpochAsItsTimeIsShared)
{
    const std::string old = write("Films/old.avi", "from 1970");
    setModified(old, 0);
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Films")));
    tree.tick(1000);
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(rhashTTH(old), record));
    EXPECT_EQ("films/old.avi", record.name);
}
