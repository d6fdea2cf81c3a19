#pragma once

#include <cstddef>
#include <vector>

#include "OutputStream.h"
#include "share/BZFilter.h"

// Compresses everything written to it into another stream (not owned) through one
// 64 KiB buffer. flush() ends the compressed stream; nothing may be written after it.
class FilteredOutputStream : public OutputStream
{
public:
    static constexpr size_t BufferSize = 65536;

    explicit FilteredOutputStream(OutputStream* target);
    ~FilteredOutputStream() override;

    // Bytes handed to the underlying stream.
    size_t write(const void* data, size_t length) override;
    // Bytes handed on, plus the underlying stream's flush result.
    size_t flush() override;
    // The filter has no more output pending.
    virtual bool isDone() const { return !m_more; }

private:
    OutputStream* m_target;
    BZFilter m_filter;
    std::vector<char> m_buffer;
    bool m_flushed = false;
    bool m_more = false;
};
