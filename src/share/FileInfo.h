#pragma once

#include <cstdint>

#include "Path.h"

// One shared root: its folder (or single file) on disk and the size of its top-level item
// after the last rescan.
class FileInfo
{
public:
    FileInfo() = default;
    FileInfo(const Path& path, int64_t size) : m_path(path), m_size(size) {}
    virtual ~FileInfo();
    FileInfo(const FileInfo&) = default;
    FileInfo& operator=(const FileInfo&) = default;

    const Path& getPath() const { return m_path; }
    int64_t getSize() const { return m_size; }
    void setSize(int64_t size) { m_size = size; }

private:
    Path m_path;
    int64_t m_size = 0;
};
