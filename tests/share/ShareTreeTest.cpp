/*
 * Tests of ShareTree: which disk entries a root shares and under which lower-cased tree names, TTH
 * values that match rhash, rescans that notice new, changed and removed files, share.xml kept
 * across a restart, and the rules for adding, taking in and removing roots. Each test builds files
 * in the sandbox through the fixture helpers, makes a ShareTree, calls load() and then addShare()
 * or addFile(), and drives scanning, hashing and saving with tick(now). It checks the result
 * through getShareRoots(), itemExists(), findByTTH() and getShareSize(). The TTH index only
 * follows a change at the next save, so findByTTH checks come after a tick.
 */
#include "share/ShareTree.h"

#include <map>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ShareFixture.h"

namespace
{
// One file that must be shared: its path in the sandbox and the lower-cased tree path it must be
// listed under.
struct Expected
{
    std::string relative;   // below the sandbox
    std::string treePath;
};

// Returns -1 when no root has the key, so a missing root cannot pass for a root of size 0; the
// iterator points into the local `roots`, which lives until the return.
int64_t rootSize(ShareTree& tree, const std::string& key)
{
    const auto roots = tree.getShareRoots();
    auto it = roots.find(key);
    return it == roots.end() ? -1 : it->second.getSize();
}
} // namespace

class ShareTreeTest : public ShareFixture
{
protected:
    // The Settings instance outlives each test and sharesHiddenFilesWhenTheSettingIsOff turns
    // IgnoreShareHidden off, so it is set back to 1 before the fixture's own teardown.
    void TearDown() override
    {
        Settings::getInstance()->set(Settings::IntSetting::IgnoreShareHidden, 1);
        ShareFixture::TearDown();
    }

    // The record of the shared file with the TTH that rhash gives for the file on disk.
    static bool findByRhash(ShareTree& tree, const std::string& path, SharedFileRecord& record)
    {
        const std::string tth = rhashTTH(path);
        // A TTH is 192 bits, which is 39 Base32 characters; the check makes a failed rhash run
        // fail loudly instead of passing the EXPECT_FALSE lookups below.
        EXPECT_EQ(39u, tth.size()) << path;
        return tree.findByTTH(tth, record);
    }
};

TEST_F(ShareTreeTest, hashesNestedFoldersLikeRhashAndSkipsWhatIsNotShared)
{
    write("Films/A Film.avi", std::string(700, 'a'));
    // Cyrillic upper-case letters and an upper-case extension: the tree name must be lower-cased
    // beyond ASCII.
    write("Films/Sub Dir/Ёлка Зима.MKV", std::string(5000, 'b'));   // several tree leaves
    write("Films/Sub Dir/Deeper/empty.txt", "");
    // Only the lower-case ".part" ending marks an unfinished download; ".PART" is shared under a
    // lower-cased name.
    write("Films/movie.avi.PART", "partial but shared");
    write("Films/movie.avi.part", "unfinished download");
    write("Films/.hidden.avi", "hidden");
    write("Films/.git/config", "hidden folder");
    write("Films/Empty/.keep", "only a hidden file");
    write("Outside/linked.avi", "behind a folder link");
    // An empty folder must not show in the tree, unlike Empty, which holds one hidden file.
    ASSERT_EQ(0, mkdir(at("Films/Nothing").c_str(), 0755));
    // A link to a folder outside the root; neither the link nor the file behind it may be shared.
    ASSERT_EQ(0, symlink(at("Outside").c_str(), at("Films/Link").c_str()));
    ASSERT_EQ(0, mkfifo(at("Films/pipe").c_str(), 0644));
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = at("Films/socket");
    // sun_path needs room for the terminating NUL; the zeroed address supplies it, because copy()
    // writes only the characters.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    // Bound, the socket exists on disk while tick scans; it is closed only after the scan.
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    ShareTree tree;

    tree.load();
    ASSERT_TRUE(tree.addShare("Movies", folder("Films")));
    EXPECT_EQ(0, rootSize(tree, "movies"));   // at once, before any scan
    tree.tick(1000);
    close(sock);

    const Expected shared[] = {
        {"Films/A Film.avi", "movies/a film.avi"},
        {"Films/Sub Dir/Ёлка Зима.MKV", "movies/sub dir/ёлка зима.mkv"},
        {"Films/Sub Dir/Deeper/empty.txt", "movies/sub dir/deeper/empty.txt"},
        {"Films/movie.avi.PART", "movies/movie.avi.part"},
    };
    // Sum of the shared sizes: 700 + 5000 + 0 + 18 = 5718, which must equal both the root's size
    // and the whole share size.
    int64_t total = 0;
    for (const Expected& e : shared) {
        SharedFileRecord record;
        ASSERT_TRUE(findByRhash(tree, at(e.relative), record)) << e.relative;
        EXPECT_EQ(e.treePath, record.name);
        // The tree name is lower-cased, but the record keeps the path with its case on disk.
        EXPECT_EQ(at(e.relative), record.path.getPath());
        EXPECT_EQ(File::getSizeOf(at(e.relative)), record.size);
        total += record.size;
    }
    EXPECT_EQ(total, rootSize(tree, "movies"));
    EXPECT_EQ(total, tree.getShareSize());
    for (const char* absent : {"movies/.hidden.avi", "movies/.git", "movies/nothing", "movies/link",
                               "movies/pipe", "movies/socket"})
        EXPECT_FALSE(tree.itemExists(absent)) << absent;
    // A folder that holds any file counts as holding files, even a hidden one.
    EXPECT_TRUE(tree.itemExists("movies/empty"));
    SharedFileRecord record;
    // Files that are not shared give no record even though rhash hashes them.
    EXPECT_FALSE(findByRhash(tree, at("Films/movie.avi.part"), record));
    EXPECT_FALSE(findByRhash(tree, at("Outside/linked.avi"), record));
    EXPECT_FALSE(findByRhash(tree, at("Films/.hidden.avi"), record));
}

TEST_F(ShareTreeTest, sharesHiddenFilesWhenTheSettingIsOff)
{
    // Set before the tree exists so the first scan already sees it; TearDown turns it back on.
    Settings::getInstance()->set(Settings::IntSetting::IgnoreShareHidden, 0);
    write("Films/.hidden.avi", "hidden");
    write("Films/.dot/inner.avi", "inner");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Films")));
    tree.tick(1000);
    EXPECT_TRUE(tree.itemExists("films/.hidden.avi"));
    EXPECT_TRUE(tree.itemExists("films/.dot/inner.avi"));
}

TEST_F(ShareTreeTest, rescanFindsNewChangedAndRemovedFiles)
{
    const std::string changed = write("Films/changed.avi", "old content");
    const std::string sizeOnly = write("Films/size only.avi", "same time");
    write("Films/removed.avi", "goes away");
    write("Films/Gone/inside.avi", "folder goes away");
    ASSERT_EQ(0, mkdir(at("Films/Later").c_str(), 0755));
    // Fixed times before the first scan, so the rescan can tell a new time (changed) from the same
    // time (size only).
    setModified(changed, 100000);
    setModified(sizeOnly, 100000);

    ShareTree tree;

    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Films")));
    tree.tick(1000);
    // Taken while the file still holds "same time", before it is rewritten below.
    const std::string oldSizeOnlyTTH = rhashTTH(sizeOnly);
    EXPECT_FALSE(tree.itemExists("films/later"));

    write("Films/changed.avi", "new content, longer");
    setModified(changed, 200000);
    write("Films/size only.avi", "same time, other size");
    setModified(sizeOnly, 100000);
    write("Films/new.avi", "new file");
    write("Films/Later/now.avi", "a file in the empty folder");
    ASSERT_EQ(0, unlink(at("Films/removed.avi").c_str()));
    ASSERT_EQ(0, unlink(at("Films/Gone/inside.avi").c_str()));
    ASSERT_EQ(0, rmdir(at("Films/Gone").c_str()));

    // A root is due only once more than RescanInterval has passed since its last scan: 1000 +
    // RescanInterval is not enough, one second more is.
    tree.tick(1000 + ShareTree::RescanInterval);   // not due yet
    EXPECT_TRUE(tree.itemExists("films/removed.avi"));
    EXPECT_FALSE(tree.itemExists("films/new.avi"));

    tree.tick(1001 + ShareTree::RescanInterval);
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(rhashTTH(changed), record));
    EXPECT_EQ(int64_t {19}, record.size);
    // Same modification time: counted as unchanged, whatever the size.
    ASSERT_TRUE(tree.findByTTH(oldSizeOnlyTTH, record));
    EXPECT_EQ(int64_t {9}, record.size);
    EXPECT_TRUE(tree.itemExists("films/new.avi"));
    EXPECT_TRUE(tree.itemExists("films/later/now.avi"));
    EXPECT_FALSE(tree.itemExists("films/removed.avi"));
    EXPECT_FALSE(tree.itemExists("films/gone"));
    // 19 for changed.avi, 9 still stored for size only.avi, 8 for "new file" and 26 for the file
    // in Later; removed.avi and Gone no longer count.
    EXPECT_EQ(int64_t {19 + 9 + 8 + 26}, tree.getShareSize());
}

TEST_F(ShareTreeTest, rootWhoseFolderVanishedLeavesTheRoots)
{
    write("Films/a.avi", "a");
    write("Music/b.mp3", "b");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Films")));
    ASSERT_TRUE(tree.addShare("music", folder("Music")));
    tree.tick(1000);
    ASSERT_EQ(0, unlink(at("Films/a.avi").c_str()));
    ASSERT_EQ(0, rmdir(at("Films").c_str()));
    // The second tick finds Films gone: its root leaves the root map while the music root stays.
    tree.tick(2000);
    const auto roots = tree.getShareRoots();
    EXPECT_EQ(0u, roots.count("films"));
    EXPECT_EQ(1u, roots.count("music"));
    EXPECT_FALSE(tree.itemExists("films"));
}

TEST_F(ShareTreeTest, shareXmlSurvivesARestartWithoutHashingAgain)
{
    const std::string a = write("Films/A.avi", "first");
    write("Films/Sub/b.avi", "second");
    const std::string single = write("Single File.mkv", "a root of one file");
    setModified(a, 123456);
    const std::string oldTTH = rhashTTH(a);
    {
        ShareTree tree;
        tree.load();
        ASSERT_TRUE(tree.addShare("Movies", folder("Films")));
        ASSERT_TRUE(tree.addShare("one", file("Single File.mkv")));
        tree.tick(1000);
    }
    // A save goes through share.xml.tmp, which must not be left behind once share.xml is written.
    EXPECT_FALSE(File::exists(dataPath + "share.xml.tmp"));
    const std::string xml = m_sandbox.readFile("data/share.xml");
    // The declaration opens the file at offset 0, with CRLF line ends.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Shares>\r\n"));
    EXPECT_NE(std::string::npos, xml.find("<Dir name=\"movies\" path=\"" + at("Films/") + "\">"));
    // Size 5 of "first", the time set above and the lower-cased name.
    EXPECT_NE(std::string::npos, xml.find("<File size=\"5\" mtime=\"123456\" tth=\"" + oldTTH + "\">a.avi</File>"));
    // A root of one file is stored as a File element that carries its disk path, with the share
    // name as text.
    EXPECT_NE(std::string::npos, xml.find("path=\"" + single + "\">one</File>"));

    // Changed contents with the old time: a reload keeps the stored TTH, nothing is hashed.
    write("Films/A.avi", "FIRST");
    setModified(a, 123456);
    ShareTree reloaded;
    reloaded.load();
    const auto roots = reloaded.getShareRoots();
    ASSERT_EQ(2u, roots.size());
    EXPECT_EQ(at("Films/"), roots.at("movies").getPath().getPath());
    // 11 is 5 for A.avi and 6 for Sub/b.avi, and 18 is the length of the single file root, all
    // from share.xml with no scan.
    EXPECT_EQ(int64_t {11}, roots.at("movies").getSize());
    EXPECT_EQ(int64_t {18}, roots.at("one").getSize());
    SharedFileRecord record;
    ASSERT_TRUE(reloaded.findByTTH(oldTTH, record));
    EXPECT_EQ("movies/a.avi", record.name);
    // The rescan sees the stored time on disk and counts A.avi as unchanged, so the old TTH stays
    // although the bytes now differ.
    reloaded.tick(2000);
    EXPECT_TRUE(reloaded.findByTTH(oldTTH, record));
    EXPECT_TRUE(reloaded.findByTTH(rhashTTH(single), record));
    EXPECT_EQ("one", record.name);
}

TEST_F(ShareTreeTest, brokenShareXmlLoadsWhatItCan)
{
    const std::string a = write("Films/a.avi", "a");
    write("Films/Sub/b.avi", "b");
    const std::string tth = rhashTTH(a);
    // Each case gives a damaged share.xml and the root keys it must still load.
    const struct
    {
        const char* name;
        std::string content;
        std::vector<std::string> roots;
    } cases[] = {
        {"not xml", "\x01garbage<<", {}},
        {"no Shares", "<Other/>", {}},
        {"top Dir without path", "<Shares><Dir name=\"x\"><File size=\"1\" mtime=\"1\" tth=\"" + tth +
                                     "\">a.avi</File></Dir></Shares>", {}},
        {"File without tth", "<Shares><Dir name=\"films\" path=\"" + at("Films/") +
                                 "\"><File size=\"1\" mtime=\"1\">a.avi</File>"
                                 "<Dir name=\"sub\"><File size=\"1\" mtime=\"1\" tth=\"" + tth +
                                 "\">b.avi</File></Dir></Dir></Shares>", {"films"}},
        {"File with a tth that is no Base32", "<Shares><Dir name=\"films\" path=\"" + at("Films/") +
                                 "\"><File size=\"1\" mtime=\"1\" tth=\"" + std::string(38, '1') + "a" +
                                 "\">a.avi</File>"
                                 "<Dir name=\"sub\"><File size=\"1\" mtime=\"1\" tth=\"" + tth +
                                 "\">b.avi</File></Dir></Dir></Shares>", {"films"}},
    };
    for (const auto& c : cases) {
        write("data/share.xml", c.content);
        ShareTree tree;
        tree.load();
        const auto roots = tree.getShareRoots();
        std::vector<std::string> keys;
        for (const auto& entry : roots)
            keys.push_back(entry.first);
        EXPECT_EQ(c.roots, keys) << c.name;
        // The tree works from there on.
        EXPECT_TRUE(tree.addShare("again", folder("Films/Sub")) || !c.roots.empty()) << c.name;
    }
    // The last case stays: a stored hash that is no Base32 is as good as none.
    ShareTree tree;
    // No tick: what shows comes from share.xml alone, where a.avi carried the bad TTH and
    // sub/b.avi a good one.
    tree.load();
    EXPECT_TRUE(tree.itemExists("films/sub/b.avi"));
    EXPECT_FALSE(tree.itemExists("films/a.avi"));
}

TEST_F(ShareTreeTest, rootOverlapRules)
{
    write("Media/Movies/Old Film.avi", "hashed once");
    write("Media/Music/song.mp3", "song");
    write("media/other.avi", "lower-case folder");
    const std::string film = at("Media/Movies/Old Film.avi");
    // Set before the first scan, so the time stored for the film matches the disk until the test
    // changes it.
    setModified(film, 5000);
    const std::string tth = rhashTTH(film);
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("Films", folder("Media/Movies")));
    tree.tick(1000);

    const struct
    {
        const char* name;
        std::string share;
        Path path;
    } refused[] = {
        {"same name", "FILMS", folder("Music")},
        {"same folder", "another", folder("Media/Movies")},
        {"inside a root", "inner", folder("Media/Movies/Sub")},
        {"empty name", "", folder("Media/Music")},
        {"name with slash", "a/b", folder("Media/Music")},
    };
    // Names are compared lower-cased ("FILMS" against "films"); a folder equal to, or inside, a
    // root's folder is refused, as are empty names and names with a slash.
    for (const auto& c : refused)
        EXPECT_FALSE(tree.addShare(c.share, c.path)) << c.name;
    EXPECT_EQ(1u, tree.getShareRoots().size());

    // Byte-wise comparison: a lower-case folder is a different folder.
    ASSERT_TRUE(tree.addShare("lower", folder("media")));
    EXPECT_EQ(2u, tree.getShareRoots().size());

    // Changed contents, same time: the taken-in item keeps its TTH (nothing hashed again).
    write("Media/Movies/Old Film.avi", "HASHED ONCE");
    setModified(film, 5000);
    // Media holds the films root: adding it takes that root in, whose key disappears while its
    // items move under media.
    ASSERT_TRUE(tree.addShare("Media", folder("Media")));
    auto roots = tree.getShareRoots();
    EXPECT_EQ(0u, roots.count("films"));
    EXPECT_EQ(1u, roots.count("media"));
    EXPECT_TRUE(tree.itemExists("media/movies/old film.avi"));
    tree.tick(3000);
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(tth, record));
    EXPECT_EQ("media/movies/old film.avi", record.name);
    EXPECT_EQ(film, record.path.getPath());   // below the new root, with its name on disk
    EXPECT_TRUE(tree.itemExists("media/music/song.mp3"));
    roots = tree.getShareRoots();
    // 11 for "HASHED ONCE" counted with the stored item and 4 for song.mp3; the lower-case media
    // folder is the separate root "lower".
    EXPECT_EQ(int64_t {11 + 4}, roots.at("media").getSize());

    // Removal matches the name case-insensitively; the second call fails because the root is
    // already gone.
    EXPECT_TRUE(tree.removeShare("MEDIA"));
    EXPECT_FALSE(tree.removeShare("media"));
    EXPECT_EQ(0u, tree.getShareRoots().count("media"));
    // The index follows at the next save.
    EXPECT_TRUE(tree.findByTTH(tth, record));
    tree.tick(3001);
    // After the save of tick(3001) the index drops the TTH of the removed root.
    EXPECT_FALSE(tree.findByTTH(tth, record));
}

// A folder that cannot take in a root inside it (here: a hidden folder lies between them)
// is refused, and the inner root stays as it was, with its hashed items.
TEST_F(ShareTreeTest, failedTakeInLeavesEveryRootAsItWas)
{
    const std::string film = write("Media/.private/Movies/film.avi", "hashed once");
    write("Media/Music/song.mp3", "song");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Media/.private/Movies")));
    ASSERT_TRUE(tree.addShare("music", folder("Media/Music")));
    tree.tick(1000);

    // Media would take in films, but films lies below a hidden folder, so the add is refused.
    EXPECT_FALSE(tree.addShare("media", folder("Media")));
    const auto roots = tree.getShareRoots();
    ASSERT_EQ(2u, roots.size());
    EXPECT_EQ(int64_t {11}, roots.at("films").getSize());
    EXPECT_EQ(int64_t {4}, roots.at("music").getSize());
    EXPECT_TRUE(tree.itemExists("films/film.avi"));
    EXPECT_TRUE(tree.itemExists("music/song.mp3"));
    EXPECT_FALSE(tree.itemExists("media"));
    tree.tick(1001);
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(rhashTTH(film), record));
    EXPECT_EQ("films/film.avi", record.name);
    EXPECT_EQ(film, record.path.getPath());
    // 11 for film.avi and 4 for song.mp3: both roots keep their sizes.
    EXPECT_EQ(int64_t {15}, tree.getShareSize());
}

TEST_F(ShareTreeTest, addsFilesWithAKnownTTHWithoutHashing)
{
    write("Media/keep.avi", "k");
    write("Media/New Films/Deep/a.avi", "content that is never hashed");
    const std::string loose = write("Loose/b.avi", "loose");
    // 39 Base32 characters each, the length of a TTH; the tree takes these values instead of
    // hashing the files.
    const TTHValue knownA(std::string(38, 'B') + "C");
    const TTHValue knownB(std::string(38, 'D') + "E");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("media", folder("Media")));
    tree.tick(1000);

    // The file lies below the media root, so it is listed there under its folders on disk with the
    // given name lower-cased; 28 is the length of its content.
    ASSERT_TRUE(tree.addFile("A Name.avi", file("Media/New Films/Deep/a.avi"), knownA, 28));
    EXPECT_TRUE(tree.itemExists("media/new films/deep/a name.avi"));
    // A file outside every root becomes a root of its own named by the given name, and "media" is
    // taken.
    EXPECT_FALSE(tree.addFile("media", file("Loose/b.avi"), knownB, 5));   // a top-level name

    // This root's key is the lower-cased name "loose b.avi".
    ASSERT_TRUE(tree.addFile("Loose B.avi", file("Loose/b.avi"), knownB, 5));
    EXPECT_EQ(int64_t {5}, tree.getShareRoots().at("loose b.avi").getSize());
    tree.tick(1001);   // saves: the index knows both
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(knownA.toBase32(), record));
    EXPECT_EQ("media/new films/deep/a name.avi", record.name);
    EXPECT_EQ(file("Media/New Films/Deep/a.avi").getPath(), record.path.getPath());   // not the share name
    ASSERT_TRUE(tree.findByTTH(knownB.toBase32(), record));
    EXPECT_EQ("loose b.avi", record.name);
    EXPECT_EQ(loose, record.path.getPath());
}

TEST_F(ShareTreeTest, followsKindChangesAndKeepsTheFirstOfCaseTwins)
{
    const std::string upper = write("Films/Twin.avi", "upper-case twin");
    // Both names lower-case to films/twin.avi; only the first one listed is kept, and findByTTH
    // below expects the upper-case file.
    write("Films/twin.avi", "lower-case twin, listed second");
    write("Films/becomes folder", "a file first");
    write("Films/Becomes File/inside.avi", "a folder first");
    ShareTree tree;
    tree.load();
    ASSERT_TRUE(tree.addShare("films", folder("Films")));
    tree.tick(1000);
    SharedFileRecord record;
    ASSERT_TRUE(tree.findByTTH(rhashTTH(upper), record));
    EXPECT_EQ(upper, record.path.getPath());

    // A file turns into a folder of the same name and a folder into a file; each rescan must
    // follow the new kind.
    ASSERT_EQ(0, unlink(at("Films/becomes folder").c_str()));
    write("Films/becomes folder/now.avi", "now a folder");
    ASSERT_EQ(0, unlink(at("Films/Becomes File/inside.avi").c_str()));
    ASSERT_EQ(0, rmdir(at("Films/Becomes File").c_str()));
    const std::string nowFile = write("Films/Becomes File", "now a file");
    for (int64_t now : {2000, 3000}) {   // stable over two rescans
        tree.tick(now);
        EXPECT_TRUE(tree.itemExists("films/becomes folder/now.avi"));
        ASSERT_TRUE(tree.findByTTH(rhashTTH(nowFile), record));
        EXPECT_EQ("films/becomes file", record.name);
        ASSERT_TRUE(tree.findByTTH(rhashTTH(upper), record));
        EXPECT_EQ(upper, record.path.getPath());
    }
    // 15 for the upper-case twin, 12 for "now a folder" and 10 for "now a file"; the second twin
    // is not counted.
    EXPECT_EQ(int64_t {15 + 12 + 10}, tree.getShareSize());
}
