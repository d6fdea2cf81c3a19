/*
 * Sinks that append to a caller's string, always reporting all bytes, or write through a File.
 */
#include "OutputStream.h"

#include "File.h"

size_t StringOutputStream::write(const void* data, size_t length)
{
    m_target->append(static_cast<const char*>(data), length);
    return length;
}

size_t FileOutputStream::write(const void* data, size_t length)
{
    return m_file.write(data, length);
}
