// share.xml against read errors: a folder that cannot be read at start or at a rescan
// costs no root and no stored hash, and a share.xml that does not load is kept beside
// the next one.
#include "share/ShareTree.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Log.h"
#include "ShareFixture.h"
#include "Unprivileged.h"

// Every stat of a path made by this program, counted: the calls of the engine's code
// linked into it come here instead of to the C library.
static std::atomic<int> statCalls {0};

extern "C" int stat(const char* path, struct stat* buffer) noexcept
{
    ++statCalls;
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buffer, 0));
}

extern "C" int lstat(const char* path, struct stat* buffer) noexcept
{
    ++statCalls;
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
}

extern "C" int fstatat(int folder, const char* path, struct stat* buffer, int flags) noexcept
{
    ++statCalls;
    return static_cast<int>(syscall(SYS_newfstatat, folder, path, buffer, flags));
}

class ShareTreeStoreTest : public ShareFixture
{
protected:
    // A second name of share.xml: the link count tells whether a save replaced the file.
    void markShareXml() { ASSERT_EQ(0, link(at("data/share.xml").c_str(), at("data/kept.xml").c_str())); }
    bool shareXmlWasReplaced()
    {
        struct stat st {};
        return ::stat(at("data/share.xml").c_str(), &st) != 0 || st.st_nlink != 2;
    }
};

TEST_F(ShareTreeStoreTest, loadingLooksAtFoldersNotAtEachFileAndLogsNoLinePerFile)
{
    const char* folders[] = {"Films/", "Films/Old/", "Films/Old/Older/"};
    for (int i = 0; i < 300; ++i)
        write(folders[i % 3] + std::string("F") + std::to_string(i) + ".avi", std::to_string(i));
    shareAndSave({{"films", "Films"}});

    ShareTree tree;
    EXPECT_TRUE(tree.getShareRoots().empty()) << "made before load()";
    Log::flush();
    ::testing::internal::CaptureStdout();
    statCalls = 0;
    tree.load();
    const int calls = statCalls;
    Log::flush();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("LOG_INFO: Load share started\nLOG_INFO: Load share finished\n", log);
    // The root's own checks; none for each file (the first rescan looks at those).
    EXPECT_LE(calls, 10);
    // Names come back as they are on disk, though share.xml keeps them lower-cased.
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(rhashTTH(at("Films/Old/Older/F2.avi")), record));
    EXPECT_EQ(at("Films/Old/Older/F2.avi"), record.path.getNativePath());
    EXPECT_EQ("films/old/older/f2.avi", record.name);
}

TEST_F(ShareTreeStoreTest, aRescanThatFindsNothingChangedWritesNothing)
{
    const std::string film = write("Films/a.avi", "a");
    write("Films/Sub/b.avi", "b");
    shareAndSave({{"films", "Films"}});
    markShareXml();
    ShareTree tree;
    tree.load();
    tree.tick(2000);   // every root is due after a start
    tree.tick(2000 + ShareTree::RescanInterval + 1);
    EXPECT_FALSE(shareXmlWasReplaced());
    EXPECT_TRUE(tree.itemExists("films/sub/b.avi"));

    setModified(film, 5000);
    tree.tick(2000 + 2 * ShareTree::RescanInterval + 2);
    EXPECT_TRUE(shareXmlWasReplaced());
}

TEST_F(ShareTreeStoreTest, unreadableFoldersCostNoRootAndNoStoredHash)
{
    write("Films/a.avi", "a");
    write("Films/Locked/b.avi", "b");
    const std::string secret = write("Music/c.mp3", "c");
    {
        ShareTree tree;
        tree.load();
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
        tree.load();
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
    tree.load();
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

// A root change whose save failed stays in the tree and goes into the next save that
// reaches the disk, whichever save failed: the one of the changed roots alone (share.xml
// as this process wrote it) or the whole one. An empty folder gives its rescans nothing
// to change, so only the change itself can bring it to share.xml.
TEST_F(ShareTreeStoreTest, aRootChangeWhoseSaveFailedIsStoredByTheNextGoodSave)
{
    write("Films/a.avi", "a");
    ASSERT_EQ(0, mkdir(at("Empty").c_str(), 0755));
    // A folder in the way of the temporary file: every save fails.
    const std::string obstacle = at("data/share.xml.tmp");
    const auto storedRoots = [] {
        ShareTree reloaded;
        reloaded.load();
        std::vector<std::string> keys;
        for (const auto& root : reloaded.getShareRoots())
            keys.push_back(root.first);
        return keys;
    };
    for (const bool writtenHere : {true, false}) {
        SCOPED_TRACE(writtenHere ? "share.xml as written here" : "share.xml as loaded");
        ::unlink(at("data/share.xml").c_str());   // a fresh start
        shareAndSave({{"films", "Films"}});
        ShareTree tree;
        tree.load();
        if (writtenHere) {
            tree.setChanged();
            ASSERT_TRUE(tree.save());
        }
        int64_t now = 1000;
        const auto failThenRecover = [&](const std::function<bool()>& change) {
            ASSERT_EQ(0, mkdir(obstacle.c_str(), 0700));
            ASSERT_TRUE(change());
            EXPECT_FALSE(tree.saveRootChanges());
            tree.tick(++now);
            ASSERT_EQ(0, rmdir(obstacle.c_str()));
            tree.tick(++now);
        };
        failThenRecover([&] { return tree.addShare("empty", folder("Empty")); });
        EXPECT_EQ(std::vector<std::string>({"empty", "films"}), storedRoots());
        failThenRecover([&] { return tree.removeShare("films"); });
        EXPECT_EQ(std::vector<std::string>({"empty"}), storedRoots());
    }
}

// share.xml is read on the share thread while the engine already takes root changes: a
// root added meanwhile wins over a stored one of its name or folder, the others load.
TEST_F(ShareTreeStoreTest, rootsAddedWhileShareXmlLoadsWinOverStoredOnes)
{
    write("Films/a.avi", "a");
    write("Media/Music/b.mp3", "b");
    write("Docs/c.txt", "c");
    write("Elsewhere/d.avi", "d");
    shareAndSave({{"films", "Films"}, {"music", "Media/Music"}, {"docs", "Docs"}});
    ShareTree tree;
    ASSERT_TRUE(tree.addShare("films", folder("Elsewhere")));
    ASSERT_TRUE(tree.addShare("media", folder("Media")));
    tree.load();
    const auto roots = tree.getShareRoots();
    ASSERT_EQ(3u, roots.size());
    EXPECT_EQ(at("Elsewhere/"), roots.at("films").getPath().getNativePath());
    EXPECT_EQ(at("Media/"), roots.at("media").getPath().getNativePath());
    EXPECT_TRUE(tree.itemExists("docs/c.txt"));
    EXPECT_FALSE(tree.itemExists("films/a.avi"));
    EXPECT_FALSE(tree.itemExists("music"));

    // Stored roots are not weighed against each other: overlapping ones (an old file's)
    // both load, as they did before the loading moved off the engine thread.
    write("data/share.xml", "<Shares><Dir name=\"media\" path=\"" + at("Media/") + "\"/><Dir name=\"music\" path=\"" +
                                at("Media/Music/") + "\"/></Shares>");
    ShareTree overlapping;
    overlapping.load();
    EXPECT_EQ(2u, overlapping.getShareRoots().size());
}

// Every seed of the share.xml fuzz target, damaged ones included, loads what it can and
// is saved again; the sanitizer builds find any item that a damaged file leaves behind.
TEST_F(ShareTreeStoreTest, fuzzSeedsLoadAndSaveWithoutFault)
{
    const std::string seeds = std::string(QUARN_SOURCE_DIR) + "/tests/fuzz/corpus/ShareXmlFuzz/";
    const std::vector<Path> files = File::listDirectory(Path(seeds, Path::Directory), "*");
    ASSERT_FALSE(files.empty());
    for (const Path& seed : files) {
        SCOPED_TRACE(seed.getNativePath());
        write("data/share.xml", File(seed.getNativePath(), File::Read, File::Open).readAll());
        ShareTree tree;
        tree.load();
        tree.setChanged();
        EXPECT_TRUE(tree.save());
        EXPECT_NO_THROW(tree.getFileListBz2());
    }
}
