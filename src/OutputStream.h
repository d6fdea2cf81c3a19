#pragma once

#include <cstddef>
#include <string>

class File;

// A byte sink for the XML writer and the file-list builder.
class OutputStream
{
public:
    virtual ~OutputStream() = default;
    // Returns the number of bytes taken.
    virtual size_t write(const void* data, size_t length) = 0;
    virtual size_t flush() = 0;
};

// Appends to a string the caller owns.
class StringOutputStream : public OutputStream
{
public:
    explicit StringOutputStream(std::string* target) : m_target(target) {}
    size_t write(const void* data, size_t length) override;
    size_t flush() override { return 0; }

private:
    std::string* m_target;
};

// Writes to an open file; a failed write throws FileException.
class FileOutputStream : public OutputStream
{
public:
    explicit FileOutputStream(File& file) : m_file(file) {}
    size_t write(const void* data, size_t length) override;
    size_t flush() override { return 0; }

private:
    File& m_file;
};
