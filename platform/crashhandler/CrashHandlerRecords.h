#pragma once

#include <cstdint>

// The records "InitCrashHandler" and "GetVersionFromApp" of the crash-report client
// library take. The library is built for this platform, so pointers have their native
// size; the first member of each record is its size in bytes.
struct CrashApplicationInfo
{
    std::uint32_t size;
    const char* applicationGuid;
    const char* prefix;
    const wchar_t* applicationName;
    const wchar_t* company;
    std::uint16_t version[4];   // filled in by "GetVersionFromApp"
    std::uint8_t reserved[8];
};

struct CrashHandlerSettings
{
    std::uint32_t size;
    std::uint8_t reserved[16];
};

extern "C" {
using CrashInitFn = int (*)(CrashApplicationInfo*, CrashHandlerSettings*, int);
using CrashGetVersionFromAppFn = int (*)(CrashApplicationInfo*);
}
