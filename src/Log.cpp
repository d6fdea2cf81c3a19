#include "Log.h"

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

void assertFailed(const char* file, int line)
{
    writeLine(prefix(Level::Fatal), std::string("ASSERT ") + file + ":" + std::to_string(line));
    std::abort();
}
} // namespace Log
