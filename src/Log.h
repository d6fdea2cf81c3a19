#pragma once

#include <sstream>
#include <string>

// The engine's log: one line per message on standard output, prefixed by its level
// ("LOG_INFO: ..."), flushed at once. Lines from several threads never interleave.
namespace Log
{
enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

const char* prefix(Level level);
void write(Level level, const std::string& message);
// Writes "LOG_FATAL: ASSERT <file>:<line>" and aborts the process.
[[noreturn]] void assertFailed(const char* file, int line);
} // namespace Log

#define TAMSKEN_LOG(level, expr)                                    \
    do {                                                            \
        std::ostringstream tamsken_log_stream_;                     \
        tamsken_log_stream_ << expr;                                \
        ::Log::write(level, tamsken_log_stream_.str());             \
    } while (false)

#define LOG_TRACE(expr) TAMSKEN_LOG(::Log::Level::Trace, expr)
#define LOG_DEBUG(expr) TAMSKEN_LOG(::Log::Level::Debug, expr)
#define LOG_INFO(expr) TAMSKEN_LOG(::Log::Level::Info, expr)
#define LOG_WARN(expr) TAMSKEN_LOG(::Log::Level::Warn, expr)
#define LOG_ERROR(expr) TAMSKEN_LOG(::Log::Level::Error, expr)
#define LOG_FATAL(expr) TAMSKEN_LOG(::Log::Level::Fatal, expr)

// A broken calling rule inside the engine: fatal line, then abort. Always on.
#define ASSERT(cond)                                    \
    do {                                                \
        if (!(cond))                                    \
            ::Log::assertFailed(__FILE__, __LINE__);    \
    } while (false)
