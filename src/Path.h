#pragma once

#include <string>

// A file-system path value: a kind and the '/'-form. On Linux the '/'-form is the absolute
// POSIX path and the native form is the same text; '\' is an ordinary name character.
// Directories (and drives) always end in '/', files never; the empty directory is "/".
class Path
{
public:
    // Drive is kept for the stored kind numbers; Linux has no drives.
    enum Kind { Directory = 0, File = 1, Drive = 2 };

    Path();   // the directory "/"
    Path(const std::string& text, int kind);
    Path(const char* text, int kind);
    virtual ~Path() = default;
    Path(const Path&) = default;
    Path& operator=(const Path&) = default;

    bool operator<(const Path& other) const { return m_path < other.m_path; }
    bool operator==(const Path& other) const { return m_kind == other.m_kind && m_path == other.m_path; }
    bool operator!=(const Path& other) const { return !(*this == other); }

    int getKind() const { return m_kind; }
    bool isFile() const { return m_kind == File; }
    bool isDirectory() const { return m_kind == Directory; }
    bool isDrive() const { return m_kind == Drive; }
    // The '/'-form.
    const std::string& getPath() const { return m_path; }
    // The form handed to the system calls: the same text on Linux, so not kept twice.
    const std::string& getNativePath() const { return m_path; }

    // The last component; for a file without the part from the last '.' unless withExtension.
    std::string getName(bool withExtension = true) const;
    // For a file, the text after the last '.'; empty for directories and drives.
    std::string getExtension() const;
    Path getParent() const;
    // Not a file, shorter, and a prefix of the other's '/'-form.
    bool isParentOf(const Path& other) const;
    // Both only on a directory; ignored otherwise.
    void appendDirectory(const std::string& name);
    void appendFile(const std::string& name);

    // What follows the last '/', else what follows the last '\', else the whole text.
    static std::string lastComponent(const std::string& text);
    // One name inside a folder: not empty, no '/', not "." or "..", and safe on the wire.
    static bool isPlainFileName(const std::string& name);
    // No "." or ".." step and no empty one: the text says where it leads.
    bool isDirect() const;

private:
    void normalize(std::string text);

    int m_kind = Directory;
    std::string m_path;
};
