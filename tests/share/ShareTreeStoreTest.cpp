// share.xml against read errors: a folder that cannot be read at start or at a rescan
// costs no root and no stored hash, and a share.xml that does not load is kept beside
// the next one.
#include "share/ShareTree.h"

#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ShareFixture.h"
#include "Unprivileged.h"

class ShareTreeStoreTest : public ShareFixture
{
};

TEST_F(ShareTreeStoreTest, unreadableFoldersCostNoRootAndNoStoredHash)
{
    write("Films/a.avi", "a");
    write("Films/Locked/b.avi", "b");
    const std::string secret = write("Music/c.mp3", "c");
    {
        ShareTree tree;
        ASSERT_TRUE(tree.addShare("films", folder("Films")));
        ASSERT_TRUE(tree.addShare("music", folder("Music")));
        tree.tick(1000);
    }
    write("Films/Fresh/d.avi", "a new folder that cannot be read");
    ASSERT_EQ(0, chmod(at("Films/Locked").c_str(), 0));
    ASSERT_EQ(0, chmod(at("Films/Fresh").c_str(), 0));
    handToUnprivileged(m_sandbox.path());
    setModified(secret, 5000);   // changed, and now unreadable: it keeps what is known of it
    ASSERT_EQ(0, chmod(secret.c_str(), 0));

    const int result = runUnprivileged([&] {
        ShareTree tree;
        const auto keptEverything = [&] {
            return tree.getShareRoots().size() == 2 && tree.itemExists("films/a.avi")
                && tree.itemExists("films/locked/b.avi") && tree.itemExists("music/c.mp3");
        };
        if (!keptEverything())
            return 1;
        tree.tick(2000);
        if (!keptEverything())
            return 2;
        if (tree.itemExists("films/fresh"))
            return 3;
        const std::string xml = m_sandbox.readFile("data/share.xml");
        for (const char* name : {">a.avi<", ">b.avi<", ">c.mp3<"}) {
            if (xml.find(name) == std::string::npos)
                return 4;
        }
        return 0;
    });
    chmod(at("Films/Locked").c_str(), 0755);
    chmod(at("Films/Fresh").c_str(), 0755);
    if (result == CannotDropPrivileges)
        GTEST_SKIP() << "root that cannot become another user bypasses permissions";
    // 1: lost at load, 2: lost at the rescan, 3: unreadable folder shared, 4: lost on disk.
    EXPECT_EQ(0, result);
}

TEST_F(ShareTreeStoreTest, shareXmlThatDoesNotLoadIsKeptBesideTheNextOne)
{
    write("Music/c.mp3", "c");
    const std::string broken = "<Shares><Dir name=\"films\" path=\"" + at("Films/") + "\"><File size=\"1";
    write("data/share.xml", broken);
    ShareTree tree;
    EXPECT_TRUE(tree.getShareRoots().empty());
    ASSERT_TRUE(tree.addShare("music", folder("Music")));
    tree.tick(1000);
    EXPECT_EQ(broken, m_sandbox.readFile("data/share.xml.bad"));
    EXPECT_NE(std::string::npos, m_sandbox.readFile("data/share.xml").find(">c.mp3<"));

    // Only once: a later save does not overwrite the kept file with a good one.
    ASSERT_TRUE(tree.removeShare("music"));
    tree.tick(1001);
    EXPECT_EQ(broken, m_sandbox.readFile("data/share.xml.bad"));
}
