#include "OutputStream.h"

size_t StringOutputStream::write(const void* data, size_t length)
{
    m_target->append(static_cast<const char*>(data), length);
    return length;
}
