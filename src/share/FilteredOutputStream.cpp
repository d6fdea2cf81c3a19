/*
 * Passes written bytes through a BZFilter into a 64 KiB buffer and hands each filled piece to the
 * target stream. write() loops until all input is consumed. flush() marks the stream finished,
 * drains the compressor until nothing is pending, then flushes the target.
 */
#include "share/FilteredOutputStream.h"

#include "Exception.h"

FilteredOutputStream::FilteredOutputStream(OutputStream* target) : m_target(target), m_buffer(BufferSize) {}

FilteredOutputStream::~FilteredOutputStream() = default;

size_t FilteredOutputStream::write(const void* data, size_t length)
{
    if (m_flushed)
        throw Exception("No filtered writes after flush");
    const char* input = static_cast<const char*>(data);
    size_t total = 0;
    bool ended = false;
    // Each pass produces at most one buffer's worth, so large writes take several passes.
    while (length > 0) {
        size_t consumed = length;
        size_t produced = m_buffer.size();
        m_more = m_filter.filter(input, consumed, m_buffer.data(), produced);
        input += consumed;
        length -= consumed;
        total += m_target->write(m_buffer.data(), produced);
        if (!m_more) {
            ended = true;
            break;
        }
    }
    if (ended) {
        if (length > 0)
            throw Exception("Garbage data after end of stream");
        m_flushed = true;
    }
    return total;
}

size_t FilteredOutputStream::flush()
{
    if (m_flushed)
        return 0;
    // Set before finishing, so that if a step throws, later writes are still refused.
    m_flushed = true;
    size_t total = 0;
    // The loop runs at least once so that the finishing step is always taken; it repeats while the
    // filter reports pending output.
    do {
        size_t consumed = 0;
        size_t produced = m_buffer.size();
        m_more = m_filter.filter(nullptr, consumed, m_buffer.data(), produced);
        total += m_target->write(m_buffer.data(), produced);
    } while (m_more);
    // The target is flushed only after the whole compressed tail has reached it.
    return m_target->flush() + total;
}
