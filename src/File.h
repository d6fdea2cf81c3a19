#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Exception.h"
#include "Path.h"

// The C library's text for an errno value (strerror_r) as UTF-8, line ends removed;
// empty when the system has none.
std::string systemErrorText(int error);

// One open file (a POSIX descriptor) and the static file-system helpers, all on UTF-8
// paths. Failures throw FileException with systemErrorText(errno) and errno.
class File
{
public:
    // Access rights; the values are Windows' GENERIC_READ and GENERIC_WRITE.
    static constexpr uint32_t Read = 0x80000000u;
    static constexpr uint32_t Write = 0x40000000u;

    // Mode bits: 1 open existing, 2 create, 4 truncate.
    //   Open: must exist.                 Open|Truncate: must exist, emptied.
    //   Open|Create: created when absent.  Create|Truncate (with or without Open): always
    //   a new empty file.                  Create: must not exist (EEXIST).
    //   0 or Truncate alone: the open fails (EINVAL).
    static constexpr int Open = 1;
    static constexpr int Create = 2;
    static constexpr int Truncate = 4;

    // Open options. RegularOnly refuses FIFOs, sockets and devices (opened non-blocking and
    // checked with fstat, so a FIFO never hangs the caller): for hashing and sharing.
    static constexpr int AnyKind = 0;
    static constexpr int RegularOnly = 1;

    // Windows attribute bits that getAttributes synthesises.
    static constexpr uint32_t AttributeReadOnly = 0x1;
    static constexpr uint32_t AttributeHidden = 0x2;      // the name starts with '.'
    static constexpr uint32_t AttributeSystem = 0x4;      // never set on Linux
    static constexpr uint32_t AttributeDirectory = 0x10;
    static constexpr uint32_t AttributeNormal = 0x80;     // a file with no other bit
    static constexpr uint32_t AttributeReparsePoint = 0x400;  // a symbolic link
    static constexpr uint32_t InvalidAttributes = 0xFFFFFFFFu;

    // A directory is always refused (EISDIR), as the Windows open refuses one; the other
    // non-regular kinds only with RegularOnly (EINVAL).
    File(const std::string& path, uint32_t access, int mode, int options = AnyKind);
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The open descriptor (-1 when closed), for the kernel's own copy paths.
    int getDescriptor() const { return m_fd; }
    // The close call's result; 0 when it was not open.
    int close();
    // -1 when the size query fails.
    int64_t getSize() const;
    // No name leads to the open file any more: it was deleted while open, and whatever is
    // written to it goes nowhere once it is closed.
    bool isUnlinked() const;
    bool setPosition(uint64_t offset);
    // Reads up to length bytes at the file position; stores and returns the count read
    // (less only at the end of the file).
    size_t read(void* buffer, size_t& length);
    std::string readString(size_t n);
    // The whole file from offset 0; empty when the size cannot be read.
    std::string readAll();
    size_t write(const void* buffer, size_t length);
    // Writes the whole buffer at offset without moving the file position, so that another
    // thread may write while this one reads.
    void writeAt(uint64_t offset, const void* buffer, size_t length);
    // A second descriptor of the open file, closed with the new object: work on another
    // thread keeps the file while this one is closed or renamed.
    std::unique_ptr<File> duplicate() const;
    // fsync; nothing on a closed file.
    void flush();
    // Starts writing the range to disk without waiting for it, so that a later flush()
    // finds little left to do.
    void startWriteback(uint64_t offset, uint64_t length);
    // Whether the file can hold holes. On Linux a file extended by ftruncate or by a write
    // past its end is sparse on every common file system, so there is nothing to switch
    // on: true when the open file lives on a file system that keeps holes (all but FAT
    // and the like, which have no holes to keep).
    bool setSparse();
    // Last modification in whole seconds since 1970, cut to 32 bits; 0 on failure.
    uint64_t getLastModified() const;

    static bool exists(const std::string& path);
    // -1 when nothing is there; 0 for a directory (as a directory search gives it).
    static int64_t getSizeOf(const std::string& path);
    // Bytes free to the calling user on the path's file system; 0 when that query fails.
    static uint64_t getFreeSpace(const std::string& path);
    // Windows attribute bits above, InvalidAttributes when the path does not exist.
    static uint32_t getAttributes(const std::string& path);
    // The name of a hidden file: it starts with '.'.
    static bool isHiddenName(const std::string& name);
    static bool isDirectory(const std::string& path);
    // A regular file (after following symbolic links).
    static bool isRegularFile(const std::string& path);
    // The path lies on a file system of the kernel's own making (proc, sys, the device
    // folder and the like), whose files are views of live state, not data to share.
    static bool isOnPseudoFileSystem(const std::string& path);
    // Creates every folder on the way up to the last '/'; failures are ignored.
    static void ensureDirectory(const std::string& path);
    // Copies, replacing the target, and keeps the modification time. A copy onto the
    // source itself (the same path or a hard link) fails with EINVAL instead of emptying it.
    static void copyFile(const std::string& source, const std::string& target);
    static void deleteFile(const std::string& path);
    // rename(2), which replaces the target atomically; across file systems (EXDEV) copies
    // and then deletes the source.
    static void renameFile(const std::string& source, const std::string& target);
    // fsync of the folder that holds `path`: a rename, creation or removal of a file in it
    // is then on the disk itself, as fsync of a file covers only its data.
    static void flushFolderOf(const std::string& path);
    // Moves within one file system but never over an existing file: false, with nothing
    // moved, when the target exists (renameat2 RENAME_NOREPLACE, or link and unlink where
    // the file system has no such rename).
    static bool renameNoReplace(const std::string& source, const std::string& target);
    // The entries of a directory whose names match the fnmatch pattern ("*" for all),
    // sorted by name; only regular files and real folders (a symbolic link to a folder is
    // not followed, FIFOs, sockets and devices are left out). Throws FileException
    // "Path not found" (code 0) for a missing directory, "Access denied" (code 0) when it
    // may not be read, and the ENOENT text when nothing matches the pattern.
    static std::vector<Path> listDirectory(const Path& directory, const std::string& pattern);
    // Every entry's name, sorted, without a look at what each one is (no stat); the
    // failures of listDirectory.
    static std::vector<std::string> listNames(const std::string& directory);

private:
    explicit File(int fd) : m_fd(fd) {}

    int m_fd = -1;
};
