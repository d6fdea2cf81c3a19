/*
 * Wraps one POSIX descriptor as a File object, beside static file-system helpers that work on
 * UTF-8 paths. Every system failure goes through throwError, which pairs the UTF-8 text from
 * systemErrorText with the errno value in a FileException. The constructor and copyFile both open
 * through openChecked, so directories are refused, and with RegularOnly so are FIFOs and devices,
 * before any read. The instance methods act on m_fd, which close() resets to -1 so that the
 * destructor does not close it twice. The static helpers keep no state: each one stats, opens or
 * lists paths on its own.
 */
#include "File.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "codepage/CodePage.h"

namespace {

// Being [[noreturn]], it lets callers skip any return after an error branch. The errno value is
// kept in the exception so that callers can tell errors apart.
[[noreturn]] void throwError(int error)
{
    throw FileException(systemErrorText(error), error);
}

// Opens for reading with the type checked before any blocking read: O_NONBLOCK keeps a
// FIFO from hanging the open, and fstat tells what was opened.
int openChecked(const char* path, int flags, mode_t createMode, bool regularOnly)
{
    // O_CLOEXEC keeps the descriptor out of any program the process later executes. createMode
    // only matters when flags hold O_CREAT.
    const int fd = ::open(path, flags | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0), createMode);
    if (fd < 0)
        throwError(errno);
    struct stat st{};
    int error = 0;
    // A directory is refused even without regularOnly. Once a file is known to be regular,
    // O_NONBLOCK is cleared, so later reads block as usual.
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (regularOnly && !S_ISREG(st.st_mode))
        error = EINVAL;
    else if (regularOnly)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The descriptor is closed before the throw, so a refused open leaves none behind.
    if (error != 0) {
        ::close(fd);
        throwError(error);
    }
    return fd;
}

struct DirClose
{
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Closes its descriptor when it leaves scope, so copyFile's throws leak none. Setting fd to -1
// takes the close back.
struct FdClose
{
    int fd;
    ~FdClose() { if (fd >= 0) ::close(fd); }
};

// The last component of a path, trailing '/' ignored.
std::string baseName(std::string path)
{
    // Example: "/a/b/" gives "b". A lone "/" stays "/", because the loop keeps at least one
    // character. A name with no slash comes back whole.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string systemErrorText(int error)
{
    char buffer[256];
    // This is the GNU strerror_r: it returns a text pointer, which may or may not point into
    // buffer, and the text is copied at once.
    std::string text = strerror_r(error, buffer, sizeof buffer);
    // The host process may have set a locale whose messages are not UTF-8.
    const std::string codeset = nl_langinfo(CODESET);
    // ANSI_X3.4-1968 is glibc's name for plain ASCII, which is already valid UTF-8, so it skips
    // conversion just like UTF-8 does.
    if (codeset != "UTF-8" && codeset != "ANSI_X3.4-1968")
        text = CodePage::toUtf8(text, codeset);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

File::File(const std::string& path, uint32_t access, int mode, int options)
{
    // Example: Open|Create gives O_CREAT, and Create alone adds O_EXCL, so an existing file fails
    // with EEXIST. Open|Truncate gives O_TRUNC, and Create|Truncate gives O_CREAT|O_TRUNC.
    // Open|Create with Read|Write ends as O_CREAT|O_RDWR.
    int flags = 0;
    const bool create = (mode & Create) != 0;
    const bool truncate = (mode & Truncate) != 0;
    if (create && truncate)
        flags = O_CREAT | O_TRUNC;
    else if (create)
        flags = (mode & Open) ? O_CREAT : O_CREAT | O_EXCL;
    else if (mode & Open)
        flags = truncate ? O_TRUNC : 0;
    else
        throwError(EINVAL);   // no disposition

    const bool canRead = (access & Read) != 0;
    const bool canWrite = (access & Write) != 0;
    if ((flags & O_TRUNC) && !canWrite)
        throwError(EINVAL);   // emptying a file needs write access
    // Write without Read opens O_WRONLY; with neither bit the file opens read-only.
    flags |= canWrite ? (canRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    // The process umask narrows 0666 when a file is created.
    m_fd = openChecked(path.c_str(), flags, 0666, options & RegularOnly);
}

File::~File()
{
    close();
}

int File::close()
{
    // A second close, including the destructor's, finds -1 and returns 0.
    if (m_fd < 0)
        return 0;
    const int result = ::close(m_fd);
    m_fd = -1;
    return result;
}

int64_t File::getSize() const
{
    struct stat st{};
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return -1;
    return st.st_size;
}

bool File::isUnlinked() const
{
    struct stat st{};
    // A file deleted while open still reads and writes through the descriptor, with a link count
    // of 0.
    return m_fd >= 0 && fstat(m_fd, &st) == 0 && st.st_nlink == 0;
}

bool File::setPosition(uint64_t offset)
{
    return lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

size_t File::read(void* buffer, size_t& length)
{
    size_t done = 0;
    // One read may return fewer bytes than asked, so the loop runs until length is reached. EINTR
    // is retried, and 0 means end of file. Example: asking 100 bytes of a 60-byte file at offset 0
    // leaves length at 60.
    while (done < length) {
        const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwError(errno);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    length = done;
    return done;
}

std::string File::readString(size_t n)
{
    std::string text(n, '\0');
    // read lowers n to the count actually read, so the resize drops the unfilled tail when the
    // file is shorter.
    read(&text[0], n);
    text.resize(n);
    return text;
}

std::string File::readAll()
{
    // readString reads from the current position, so the position is reset first. The result comes
    // back shorter if the file shrinks in between.
    setPosition(0);
    const int64_t size = getSize();
    if (size < 0)
        return std::string();
    return readString(static_cast<size_t>(size));
}

size_t File::write(const void* buffer, size_t length)
{
    size_t done = 0;
    // One write may take only part of the buffer, so the loop runs until all of it is out; EINTR
    // is retried.
    while (done < length) {
        const ssize_t n = ::write(m_fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwError(errno);
        done += static_cast<size_t>(n);
    }
    return done;
}

void File::writeAt(uint64_t offset, const void* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // Writing at offset + done makes a partial write resume right after what was written, and
        // the shared file position is never moved.
        const ssize_t n = ::pwrite(m_fd, static_cast<const char*>(buffer) + done, length - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwError(errno);
        done += static_cast<size_t>(n);
    }
}

std::unique_ptr<File> File::duplicate() const
{
    // The new descriptor is the lowest free one, with close-on-exec set. Both descriptors share
    // one file position, so read calls through either one move it for both.
    const int fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throwError(errno);
    return std::unique_ptr<File>(new File(fd));
}

void File::flush()
{
    // fsync returns once data and metadata are on the disk.
    if (m_fd >= 0 && fsync(m_fd) != 0)
        throwError(errno);
}

void File::startWriteback(uint64_t offset, uint64_t length)
{
    // A hint only: a file system that cannot do it leaves the work to flush().
    if (m_fd >= 0)
        (void)sync_file_range(m_fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool File::setSparse()
{
    struct statfs fs{};
    if (m_fd < 0 || fstatfs(m_fd, &fs) != 0)
        return false;
    // The FAT family and HFS have no holes; every other Linux file system keeps them.
    constexpr long MsdosMagic = 0x4d44;
    constexpr long ExfatMagic = 0x2011BAB0;
    constexpr long HfsMagic = 0x4244;
    const long type = static_cast<long>(fs.f_type);
    return type != MsdosMagic && type != ExfatMagic && type != HfsMagic;
}

uint64_t File::getLastModified() const
{
    struct stat st{};
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return 0;
    return static_cast<uint32_t>(st.st_mtime);
}

bool File::exists(const std::string& path)
{
    struct stat st{};
    // stat follows symbolic links, so a link to nothing counts as absent.
    return stat(path.c_str(), &st) == 0;
}

int64_t File::getSizeOf(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : st.st_size;
}

uint64_t File::getFreeSpace(const std::string& path)
{
    struct statvfs vfs{};
    if (statvfs(path.c_str(), &vfs) != 0)
        return 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

uint32_t File::getAttributes(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return InvalidAttributes;
    // Example: a writable plain file "a.txt" gets no bit and so reports AttributeNormal. A folder
    // "/home/u/.cache" reports AttributeDirectory|AttributeHidden, 0x12. The read-only bit looks
    // only at the owner's write permission and is never set on a folder.
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= AttributeDirectory;
    else if (!(st.st_mode & S_IWUSR))
        attributes |= AttributeReadOnly;
    if (isHiddenName(baseName(path)))
        attributes |= AttributeHidden;
    // stat above followed links, while lstat looks at the path itself. A link to a folder
    // therefore reports both the directory bit and the reparse-point bit.
    struct stat link{};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        attributes |= AttributeReparsePoint;
    return attributes ? attributes : AttributeNormal;
}

bool File::isHiddenName(const std::string& name)
{
    // A size above 1 excludes ".", and ".." is excluded by name.
    return name.size() > 1 && name[0] == '.' && name != "..";
}

bool File::isDirectory(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::isRegularFile(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool File::isOnPseudoFileSystem(const std::string& path)
{
    struct statfs fs{};
    if (statfs(path.c_str(), &fs) != 0)
        return false;
    static constexpr long PseudoMagics[] = {
        0x9fa0,        // proc
        0x62656572,    // sysfs
        0x1cd1,        // devpts
        0x64626720,    // debugfs
        0x74726163,    // tracefs
        0x73636673,    // securityfs
        0x27e0eb,      // cgroup
        0x63677270,    // cgroup2
        0xcafe4a11,    // bpf
        0x6165676c,    // pstore
        0x62656570,    // configfs
        0xde5e81e4,    // efivarfs
        0x65735543,    // fusectl
        0x19800202,    // mqueue
        0xf97cff8c,    // selinuxfs
        0x42494e4d,    // binfmt_misc
        0x6e736673,    // nsfs
    };
    const long type = static_cast<long>(fs.f_type);
    if (std::find(std::begin(PseudoMagics), std::end(PseudoMagics), type) != std::end(PseudoMagics))
        return true;
    // The device folder is a devtmpfs, which reports itself as an ordinary tmpfs: anything
    // on the file system mounted at /dev (not /dev/shm, a mount of its own) is left out.
    struct stat st{};
    struct stat dev{};
    struct stat root{};
    // /dev with a device other than /'s is a mount of its own, and a path with the same st_dev
    // lies on it. When /dev is not its own mount, this test excludes nothing.
    return stat(path.c_str(), &st) == 0 && stat("/dev", &dev) == 0 && stat("/", &root) == 0
        && dev.st_dev != root.st_dev && st.st_dev == dev.st_dev;
}

void File::ensureDirectory(const std::string& path)
{
    // Example: for "/a/b/c.txt", "/a/b/" is tried first. On ENOENT its end, 4, is kept and "/a/"
    // is tried; once that succeeds, the second loop makes "/a/b/". A path with no '/' names no
    // folder and returns at once.
    const size_t first = path.find('/');
    if (first == std::string::npos)
        return;
    // The deepest folder first: when it is there already, as it mostly is, one call does.
    std::vector<size_t> missing;   // the ends of the folders to make, deepest first
    for (size_t end = path.rfind('/'); end != std::string::npos && end > first; end = path.rfind('/', end - 1)) {
        // Only ENOENT says that a parent is missing, so any other result stops the climb.
        if (mkdir(path.substr(0, end + 1).c_str(), 0777) == 0 || errno != ENOENT)
            break;   // made, there already, or not to be made at all
        missing.push_back(end);
    }
    // Folders are made shallowest first, as each mkdir needs its parent; failures here are
    // ignored.
    for (auto end = missing.rbegin(); end != missing.rend(); ++end)
        mkdir(path.substr(0, *end + 1).c_str(), 0777);
}

void File::copyFile(const std::string& source, const std::string& target)
{
    // The source must be a regular file, so copying a FIFO or a device fails with EINVAL.
    FdClose in{openChecked(source.c_str(), O_RDONLY, 0, true)};
    struct stat st{};
    if (fstat(in.fd, &st) != 0)
        throwError(errno);
    // Opening the target would empty the source when both are one file.
    struct stat existing{};
    if (stat(target.c_str(), &existing) == 0 && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino)
        throwError(EINVAL);
    // The source's permission bits apply only when the target is created. An existing target keeps
    // its own mode, but it is emptied.
    FdClose out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777)};
    if (out.fd < 0)
        throwError(errno);

    // A failed copy leaves no half-written target behind.
    auto fail = [&target](int error) {
        unlink(target.c_str());
        throwError(error);
    };
    // A 256 KiB buffer on the heap; each chunk read is written out in full by the inner loop
    // before the next read.
    std::unique_ptr<char[]> buffer(new char[256 * 1024]);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.get(), 256 * 1024);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(errno);
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail(errno);
            done += w;
        }
    }
    // Keep the modification time, as a copy across volumes of a shared file must not
    // look changed to the next rescan.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // futimens's result is ignored: a copy whose times could not be set still counts as done.
    futimens(out.fd, times);
    // fd is taken out of FdClose so it is not closed twice. The close is checked because a delayed
    // write error may show only there, and a failure removes the target.
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        fail(errno);
}

void File::deleteFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        throwError(errno);
}

void File::renameFile(const std::string& source, const std::string& target)
{
    if (rename(source.c_str(), target.c_str()) == 0)
        return;
    // Only EXDEV falls back to copying. The source is deleted only after the copy succeeds, so a
    // failed copy leaves the source in place. This path is not atomic.
    if (errno != EXDEV)
        throwError(errno);
    copyFile(source, target);
    deleteFile(source);
}

void File::flushFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // Example: "name" gives ".", "/name" gives "/" and "/a/b" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwError(errno);
    const int flushed = fsync(fd);
    // errno is saved first, since close may overwrite it.
    const int error = errno;
    ::close(fd);
    if (flushed != 0)
        throwError(error);
}

bool File::renameNoReplace(const std::string& source, const std::string& target)
{
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // EINVAL or ENOSYS says the kernel or the file system has no RENAME_NOREPLACE; every other
    // error throws.
    if (errno != EINVAL && errno != ENOSYS)
        throwError(errno);
    // link(2) refuses an existing target just as atomically.
    if (link(source.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throwError(errno);
    }
    // After link, both names lead to the file, and deleting the source completes the move. If that
    // delete throws, the file keeps both names.
    deleteFile(source);
    return true;
}

namespace
{
DirPtr openDirectory(const std::string& native)
{
    DirPtr dir(opendir(native.c_str()));
    if (!dir) {
        const int error = errno;
        // ENOENT and ENOTDIR give the same text and code 0, so a caller cannot tell them apart.
        if (error == ENOENT || error == ENOTDIR)
            throw FileException("Path not found", 0);
        if (error == EACCES)
            throw FileException("Access denied", 0);
        throwError(error);
    }
    return dir;
}
} // namespace

std::vector<std::string> File::listNames(const std::string& directory)
{
    DirPtr dir = openDirectory(directory);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // readdir returns names in no set order, so they are sorted here, byte by byte.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<Path> File::listDirectory(const Path& directory, const std::string& pattern)
{
    DirPtr dir = openDirectory(directory.getNativePath());

    struct Entry
    {
        std::string name;
        bool isDirectory;
    };
    std::vector<Entry> entries;
    bool matched = false;
    const int dirFd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (fnmatch(pattern.c_str(), name, 0) != 0)
            continue;
        // matched is set before "." and ".." are dropped. With fnmatch flags 0, "*" matches ".",
        // so an empty folder gives an empty list instead of ENOENT.
        matched = true;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Only regular files and real folders: a link to a folder is not followed, and
        // FIFOs, sockets and devices are never listed for sharing.
        struct stat st{};
        // An entry removed between readdir and fstatat is skipped. The second fstatat follows a
        // link only to keep it when it ends at a regular file; links to folders and links to
        // nothing drop out.
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            entries.push_back({name, true});
        } else if (S_ISREG(st.st_mode)) {
            entries.push_back({name, false});
        } else if (S_ISLNK(st.st_mode) && fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            entries.push_back({name, false});
        }
    }
    if (!matched)
        throwError(ENOENT);

    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<Path> result;
    result.reserve(entries.size());
    for (const Entry& entry : entries) {
        // Each result starts as a copy of directory, with the entry appended as a folder or as a
        // file.
        Path path(directory);
        if (entry.isDirectory)
            path.appendDirectory(entry.name);
        else
            path.appendFile(entry.name);
        result.push_back(path);
    }
    return result;
}
