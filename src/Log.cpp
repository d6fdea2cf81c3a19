#include "Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

void writeLine(const char* prefix, const std::string& message)
{
    // One lock around prefix, message, line end and flush so threads never interleave.
    std::lock_guard<std::mutex> lock(logMutex());
    std::fputs(prefix, stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

namespace Log
{
const char* prefix(Level level)
{
    switch (level) {
    case Level::Trace: return "LOG_TRACE: ";
    case Level::Debug: return "LOG_DEBUG: ";
    case Level::Info: return "LOG_INFO: ";
    case Level::Warn: return "LOG_WARN: ";
    case Level::Error: return "LOG_ERROR: ";
    case Level::Fatal: return "LOG_FATAL: ";
    }
    return "LOG_INFO: ";
}

void write(Level level, const std::string& message)
{
    writeLine(prefix(level), message);
}

std::string quote(const char* data, size_t size)
{
    const size_t shown = size < MaxQuoted ? size : MaxQuoted;
    std::string text(data, shown);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '.';
    }
    if (shown < size)
        text += "... (" + std::to_string(size) + " bytes)";
    return text;
}

bool Throttle::allow()
{
    const long long second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    if (second != m_second) {
        m_second = second;
        m_count = 0;
    }
    if (m_count >= m_perSecond) {
        ++m_leftOut;
        return false;
    }
    ++m_count;
    return true;
}

std::string Throttle::leftOut()
{
    if (m_leftOut == 0)
        return {};
    const std::string note = " (" + std::to_string(m_leftOut) + " more like it left out)";
    m_leftOut = 0;
    return note;
}

void assertFailed(const char* file, int line)
{
    writeLine(prefix(Level::Fatal), std::string("ASSERT ") + file + ":" + std::to_string(line));
    std::abort();
}
} // namespace Log
