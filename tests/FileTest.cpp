/*
 * Exercises File against a real file system inside a Sandbox folder. It covers open modes, reading
 * and writing, the errno and C library text each failure carries, and permission errors seen by
 * another user. It also covers folder listings, the refusal of non-regular files, and the static
 * helpers for size, attributes, folder creation, copy and rename. Each test builds the entries it
 * needs, including FIFOs, sockets and symbolic links.
 */
#include "File.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "Unprivileged.h"

namespace {

// Expects a FileException with the given errno and the C library's own text for it.
void expectFileError(const std::function<void()>& action, int error, const std::string& what)
{
    // Any exception other than FileException is not caught here and leaves the helper.
    try {
        action();
        ADD_FAILURE() << what << ": no FileException";
    } catch (const FileException& e) {
        EXPECT_EQ(e.getErrorCode(), error) << what;
        EXPECT_EQ(e.getError(), std::strerror(error)) << what;
    }
}

// A trailing slash marks folders, so the expected lists tell them apart from files.
std::vector<std::string> namesOf(const std::vector<Path>& paths)
{
    std::vector<std::string> names;
    for (const Path& p : paths)
        names.push_back(p.getName() + (p.isDirectory() ? "/" : ""));
    return names;
}
} // namespace

TEST(FileTest, openModesFollowTheDispositionTable)
{
    struct Case
    {
        int mode;
        bool existsBefore;
        int error;              // 0: the open succeeds
        const char* contentAfter;
    };
    // Each mode is checked on a missing file and on an existing one holding "old". 1 alone opens
    // only what exists, adding 2 creates a missing file, and adding 4 empties the file. 2 alone
    // creates a file but fails with EEXIST on an existing one, and 0 or 4 alone is refused with
    // EINVAL. A null contentAfter means no file may be left behind.
    const Case cases[] = {
        {1, false, ENOENT, nullptr},
        {1, true, 0, "old"},
        {1 | 4, false, ENOENT, nullptr},
        {1 | 4, true, 0, ""},
        {1 | 2, false, 0, ""},
        {1 | 2, true, 0, "old"},
        {1 | 2 | 4, true, 0, ""},
        {1 | 2 | 4, false, 0, ""},
        {2 | 4, true, 0, ""},
        {2 | 4, false, 0, ""},
        {2, false, 0, ""},
        {2, true, EEXIST, "old"},
        {0, true, EINVAL, "old"},
        {4, true, EINVAL, "old"},
    };
    for (const Case& c : cases) {
        // A new sandbox for each case, so whether the file exists depends on that case alone.
        Sandbox box;
        const std::string path = box.path() + "/file with spaces.bin";
        if (c.existsBefore)
            box.writeFile("file with spaces.bin", "old");
        const std::string what = "mode " + std::to_string(c.mode) + (c.existsBefore ? " existing" : " absent");
        if (c.error == 0) {
            // Opened in its own block, so it is closed before the content is read back.
            File file(path, File::Read | File::Write, c.mode);
            EXPECT_TRUE(file.isOpen()) << what;
        } else {
            expectFileError([&] { File file(path, File::Read | File::Write, c.mode); }, c.error, what);
        }
        if (c.contentAfter) {
            EXPECT_EQ(box.readFile("file with spaces.bin"), c.contentAfter) << what;
        } else {
            EXPECT_FALSE(File::exists(path)) << what;
        }
    }
}

TEST(FileTest, readsWritesAndMeasuresFiles)
{
    Sandbox box;
    const std::string path = box.path() + "/Данные.dat";
    std::string data;
    // Bytes of i * 7 cycle through every char value, so a misplaced byte changes the data.
    for (int i = 0; i < 70000; ++i)
        data += static_cast<char>(i * 7);
    {
        File file(path, File::Write, File::Create | File::Truncate);
        EXPECT_EQ(file.write(data.data(), data.size()), data.size());
        file.flush();
        EXPECT_EQ(file.getSize(), 70000);
        EXPECT_EQ(file.close(), 0);
        EXPECT_FALSE(file.isOpen());
        // A second close also returns 0, and the size of a closed file is -1.
        EXPECT_EQ(file.close(), 0);
        EXPECT_EQ(file.getSize(), -1);
        file.flush();   // nothing on a closed file
    }
    File file(path, File::Read, File::Open);
    EXPECT_EQ(file.readAll(), data);
    ASSERT_TRUE(file.setPosition(69990));
    EXPECT_EQ(file.readString(100), data.substr(69990));   // cut to what was there
    char buffer[16];
    size_t length = sizeof buffer;
    // Reading at the end returns 0 and sets the in-out length to 0.
    EXPECT_EQ(file.read(buffer, length), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(File::getSizeOf(path), 70000);

    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // A fixed modification time lets getLastModified be checked exactly.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(file.getLastModified(), 1700000000u);
    EXPECT_TRUE(file.setSparse());

    // A read-only open cannot write.
    expectFileError([&] { file.write("x", 1); }, EBADF, "write on a read-only file");
}

TEST(FileTest, failuresCarryTheSystemTextAndErrno)
{
    Sandbox box;
    const std::string plain = box.writeFile("plain.txt", "x");
    // Two links point at each other, so opening either fails with ELOOP.
    ASSERT_EQ(symlink("loop2", (box.path() + "/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (box.path() + "/loop2").c_str()), 0);
    struct Case
    {
        std::string path;
        uint32_t access;
        int mode;
        int error;
    };
    const Case cases[] = {
        {box.path() + "/missing.txt", File::Read, File::Open, 2},            // ENOENT
        {box.path() + "/no/such/dir/f", File::Write, File::Create, 2},
        {plain + "/below", File::Read, File::Open, 20},                       // ENOTDIR
        {box.path(), File::Read, File::Open, 21},                              // EISDIR
        {box.path(), File::Write, File::Open, 21},
        {box.path() + "/loop1", File::Read, File::Open, 40},                  // ELOOP
        {plain, File::Read, File::Create, 17},                                 // EEXIST
    };
    for (const Case& c : cases)
        expectFileError([&] { File file(c.path, c.access, c.mode); }, c.error, c.path);

    expectFileError([&] { File::deleteFile(box.path() + "/missing.txt"); }, ENOENT, "delete missing");
    expectFileError([&] { File::deleteFile(box.path()); }, EISDIR, "delete a folder");
    expectFileError([&] { File::copyFile(box.path() + "/missing", plain); }, ENOENT, "copy missing");
    expectFileError([&] { File::renameFile(box.path() + "/missing", plain); }, ENOENT, "rename missing");
    // The failed copy and rename left the existing target untouched.
    EXPECT_EQ(box.readFile("plain.txt"), "x");

    EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(systemErrorText(EACCES), "Permission denied");
}

TEST(FileTest, permissionErrorsRaiseAccessDenied)
{
    Sandbox box;
    // The sandbox is readable and searchable by others but not writable by them. secret.txt and
    // closed are for the owner only.
    ASSERT_EQ(chmod(box.path().c_str(), 0755), 0);
    const std::string secret = box.writeFile("secret.txt", "x");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string closed = box.path() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    box.writeFile("closed/inside.txt", "x");

    // Each failed check returns its own number, so the result tells which one went wrong. 0 means
    // all checks passed.
    const int result = runUnprivileged([&] {
        try {
            File file(secret, File::Read, File::Open);
            return 1;
        } catch (const FileException& e) {
            if (e.getErrorCode() != EACCES || e.getError() != "Permission denied")
                return 2;
        }
        try {
            File::listDirectory(Path(closed, Path::Directory), "*");
            return 3;
        } catch (const FileException& e) {
            // A listing that cannot be read reports code 0 with its own text, not EACCES.
            if (e.getErrorCode() != 0 || e.getError() != "Access denied")
                return 4;
        }
        try {
            File::deleteFile(secret);   // the folder is not writable for others
            return 5;
        } catch (const FileException& e) {
            if (e.getErrorCode() != EACCES)
                return 6;
        }
        return 0;
    });
    if (result == CannotDropPrivileges)
        GTEST_SKIP() << "root that cannot become another user bypasses permissions";
    EXPECT_EQ(result, 0);
}

TEST(FileTest, listsRegularFilesAndRealFoldersSortedByName)
{
    Sandbox box;
    box.writeFile("b.txt", "1");
    box.writeFile("a b.txt", "22");
    box.writeFile("Привет.avi", "333");
    box.writeFile(".hidden", "");
    box.writeFile("c/inner.txt", "x");
    box.writeFile("Z/inner.txt", "x");
    const std::string dir = box.path();
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/b.txt").c_str(), (dir + "/linkfile").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir + "/sock";
    // bind needs the path, with its terminating zero, to fit in sun_path.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const Path folder(dir, Path::Directory);
    const std::vector<Path> all = File::listDirectory(folder, "*");
    // The socket stays bound until the listing is done, so it is present while the folder is read.
    close(sock);
    // Order is by bytes, so .hidden and Z come before lowercase names and the Cyrillic name comes
    // last. The FIFO, the socket, the link to a folder and the dangling link are left out, while
    // the link to a file stays.
    EXPECT_EQ(namesOf(all), (std::vector<std::string>{".hidden", "Z/", "a b.txt", "b.txt", "c/", "linkfile",
                                                     "Привет.avi"}));
    for (const Path& p : all)
        EXPECT_TRUE(folder.isParentOf(p)) << p.getPath();
    EXPECT_EQ(all[6].getPath(), dir + "/Привет.avi");
    // A folder's path ends in a slash.
    EXPECT_EQ(all[1].getPath(), dir + "/Z/");

    // The pattern matches names in this folder only, not c/inner.txt.
    EXPECT_EQ(namesOf(File::listDirectory(folder, "*.txt")), (std::vector<std::string>{"a b.txt", "b.txt"}));
}

TEST(FileTest, listingErrorsFollowTheWindowsRules)
{
    Sandbox box;
    box.writeFile("file.txt", "x");
    ASSERT_EQ(mkdir((box.path() + "/empty").c_str(), 0755), 0);

    // An empty folder gives an empty list, yet a pattern with no match in a non-empty folder
    // throws ENOENT.
    EXPECT_TRUE(File::listDirectory(Path(box.path() + "/empty", Path::Directory), "*").empty());
    expectFileError([&] { File::listDirectory(Path(box.path(), Path::Directory), "*.zzz"); }, ENOENT,
                    "pattern without match");
    // A missing folder and a regular file named as a folder both give "Path not found" with code
    // 0.
    for (const std::string& missing : {box.path() + "/missing", box.path() + "/file.txt"}) {
        try {
            File::listDirectory(Path(missing, Path::Directory), "*");
            ADD_FAILURE() << missing;
        } catch (const FileException& e) {
            EXPECT_EQ(e.getError(), "Path not found");
            EXPECT_EQ(e.getErrorCode(), 0);
        }
    }
}

TEST(FileTest, regularOnlyRefusesFifosSocketsAndDevicesWithoutBlocking)
{
    Sandbox box;
    const std::string fifo = box.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = box.writeFile("plain name.txt", "data");

    // Opening a FIFO for reading would wait for a writer, so the refusal must come without that
    // wait. A device is refused too.
    expectFileError([&] { File file(fifo, File::Read, File::Open, File::RegularOnly); }, EINVAL, "fifo");
    expectFileError([&] { File file("/dev/null", File::Read, File::Open, File::RegularOnly); }, EINVAL, "device");
    File file(plain, File::Read, File::Open, File::RegularOnly);
    EXPECT_EQ(file.readAll(), "data");   // the descriptor blocks again after the check

    struct Case
    {
        std::string path;
        bool regular;
        bool directory;
    };
    ASSERT_EQ(symlink(plain.c_str(), (box.path() + "/link").c_str()), 0);
    // A link to a regular file counts as a regular file. A FIFO, a missing path and a device are
    // neither file nor folder.
    const Case cases[] = {
        {plain, true, false},        {box.path() + "/link", true, false}, {fifo, false, false},
        {box.path(), false, true},   {box.path() + "/none", false, false}, {"/dev/null", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(File::isRegularFile(c.path), c.regular) << c.path;
        EXPECT_EQ(File::isDirectory(c.path), c.directory) << c.path;
    }
}

TEST(FileTest, staticHelpersDescribeWhatIsOnDisk)
{
    Sandbox box;
    const std::string plain = box.writeFile("plain.txt", "12345");
    const std::string hidden = box.writeFile(".hidden", "");
    const std::string readOnly = box.writeFile("ro.txt", "");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(symlink(plain.c_str(), (box.path() + "/link").c_str()), 0);

    EXPECT_TRUE(File::exists(plain));
    EXPECT_FALSE(File::exists(box.path() + "/missing"));
    EXPECT_EQ(File::getSizeOf(plain), 5);
    EXPECT_EQ(File::getSizeOf(box.path() + "/missing"), -1);
    // A folder measures 0 and a missing path -1.
    EXPECT_EQ(File::getSizeOf(box.path()), 0);
    EXPECT_GT(File::getFreeSpace(box.path()), 0u);
    EXPECT_EQ(File::getFreeSpace(box.path() + "/missing"), 0u);

    // A missing path gives all bits set. Plain files, folders, hidden files, read-only files and
    // links each give their own value, and a trailing slash on a folder changes nothing.
    EXPECT_EQ(File::getAttributes(box.path() + "/missing"), 0xFFFFFFFFu);
    EXPECT_EQ(File::getAttributes(plain), 0x80u);
    EXPECT_EQ(File::getAttributes(box.path()), 0x10u);
    EXPECT_EQ(File::getAttributes(box.path() + "/"), 0x10u);
    EXPECT_EQ(File::getAttributes(hidden), 0x2u);
    EXPECT_EQ(File::getAttributes(readOnly), 0x1u);
    EXPECT_EQ(File::getAttributes(box.path() + "/link"), 0x400u);
    EXPECT_EQ(File::getAttributes("/"), 0x10u);
}

TEST(FileTest, tellsKernelFileSystemsFromDataFileSystems)
{
    Sandbox box;
    EXPECT_FALSE(File::isOnPseudoFileSystem(box.path()));
    EXPECT_FALSE(File::isOnPseudoFileSystem("/"));
    EXPECT_TRUE(File::isOnPseudoFileSystem("/proc/self/"));
    EXPECT_TRUE(File::isOnPseudoFileSystem("/proc/self/pagemap"));
    // /sys, /dev and the terminal folder are only checked where they exist.
    for (const char* kernel : {"/sys/", "/dev/", "/dev/null", "/dev/pts/"}) {
        if (File::exists(kernel)) {
            EXPECT_TRUE(File::isOnPseudoFileSystem(kernel)) << kernel;
        }
    }
    // /dev/shm lies under /dev but holds ordinary data, so it must not count.
    if (File::isDirectory("/dev/shm")) {
        EXPECT_FALSE(File::isOnPseudoFileSystem("/dev/shm/"));
    }
    // A missing path counts as not being on a pseudo file system.
    EXPECT_FALSE(File::isOnPseudoFileSystem(box.path() + "/missing"));
}

TEST(FileTest, ensureDirectoryCreatesEveryFolderUpToTheLastSlash)
{
    Sandbox box;
    File::ensureDirectory(box.path() + "/one/два три/four/");
    EXPECT_TRUE(File::isDirectory(box.path() + "/one/два три/four"));
    // Only folders up to the last slash are made; not-this is taken as a file name and not
    // created.
    File::ensureDirectory(box.path() + "/x/not-this");
    EXPECT_TRUE(File::isDirectory(box.path() + "/x"));
    EXPECT_FALSE(File::exists(box.path() + "/x/not-this"));
    File::ensureDirectory(box.path() + "/one/");   // already there: no error
    // An empty path must not throw.
    File::ensureDirectory("");
}

TEST(FileTest, copyAndRenameReplaceTheTarget)
{
    Sandbox box;
    const std::string source = box.writeFile("source file.txt", "new content");
    const std::string target = box.writeFile("target.txt", "old");
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    // The source gets a known modification time, which the copy must carry over to the target.
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    File::copyFile(source, target);
    EXPECT_EQ(box.readFile("target.txt"), "new content");
    EXPECT_EQ(box.readFile("source file.txt"), "new content");
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);

    // A copy onto the same file (here through a hard link) must not empty it.
    ASSERT_EQ(link(source.c_str(), (box.path() + "/hard link").c_str()), 0);
    expectFileError([&] { File::copyFile(source, box.path() + "/hard link"); }, EINVAL, "copy onto itself");
    // Copying a file onto itself by its own name is refused the same way.
    expectFileError([&] { File::copyFile(source, source); }, EINVAL, "copy onto itself");
    EXPECT_EQ(box.readFile("source file.txt"), "new content");

    box.writeFile("other.txt", "other");
    // Rename replaces the existing target and removes the source name.
    File::renameFile(box.path() + "/other.txt", target);
    EXPECT_EQ(box.readFile("target.txt"), "other");
    EXPECT_FALSE(File::exists(box.path() + "/other.txt"));
}

TEST(FileTest, renameAcrossFileSystemsCopiesAndDeletes)
{
    Sandbox box;
    struct stat boxStat{};
    struct stat shmStat{};
    ASSERT_EQ(stat(box.path().c_str(), &boxStat), 0);
    // Runs only where /dev/shm is a writable folder on a different device from the sandbox.
    if (stat("/dev/shm", &shmStat) != 0 || shmStat.st_dev == boxStat.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at /dev/shm";

    const std::string source = box.writeFile("moving.bin", std::string(100000, 'm'));
    // The process id keeps parallel runs apart; the file is deleted at the end.
    const std::string target = "/dev/shm/quarn-file-test-" + std::to_string(getpid());
    {
        // The target already exists, to check that the move replaces it.
        File old(target, File::Write, File::Create | File::Truncate);
        old.write("old", 3);
    }
    // Across devices, rename copies the 100000 bytes and then deletes the source.
    File::renameFile(source, target);
    EXPECT_FALSE(File::exists(source));
    File moved(target, File::Read, File::Open);
    EXPECT_EQ(moved.readAll(), std::string(100000, 'm'));
    File::deleteFile(target);
}
