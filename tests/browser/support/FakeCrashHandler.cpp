// A stand-in crash-report client library: it keeps what "InitCrashHandler" was given so
// a test can read it back through the fake* functions.
#include <cstdint>
#include <cstring>

#include "crashhandler/CrashHandlerRecords.h"

namespace {

// What the fake* getters read back: the count of InitCrashHandler calls, a byte copy of the last
// info, the size field of the last settings, the last flag, and the value GetVersionFromApp
// returns.
struct LastCall
{
    int initCalls = 0;
    CrashApplicationInfo info{};
    std::uint32_t settingsSize = 0;
    int flag = 0;
    int versionResult = 0;
};

LastCall g_last;

}

extern "C" {

__attribute__((visibility("default"))) int fakeInitCalls() { return g_last.initCalls; }
// Points into the global record, so each InitCrashHandler call overwrites what it shows.
__attribute__((visibility("default"))) const CrashApplicationInfo* fakeInfo() { return &g_last.info; }
__attribute__((visibility("default"))) std::uint32_t fakeSettingsSize() { return g_last.settingsSize; }
__attribute__((visibility("default"))) int fakeFlag() { return g_last.flag; }
__attribute__((visibility("default"))) void fakeSetVersionResult(int result) { g_last.versionResult = result; }

// Both pointers must be non-null. info is copied by bytes, so the caller's struct need not outlive
// the call; the result is always 1.
__attribute__((visibility("default"))) int InitCrashHandler(CrashApplicationInfo* info, CrashHandlerSettings* settings, int flag)
{
    ++g_last.initCalls;
    std::memcpy(&g_last.info, info, sizeof *info);
    g_last.settingsSize = settings->size;
    g_last.flag = flag;
    return 1;
}

__attribute__((visibility("default"))) int GetVersionFromApp(CrashApplicationInfo*) { return g_last.versionResult; }
// The other exports return fixed values, so a program that links them can run through its
// crash-handler calls.
__attribute__((visibility("default"))) int SendReport() { return 0; }
__attribute__((visibility("default"))) int IsReadyToExit() { return 1; }
__attribute__((visibility("default"))) int AddUserInfoToReport() { return 0; }
__attribute__((visibility("default"))) int AddFileToReport() { return 0; }
__attribute__((visibility("default"))) int RemoveFileFromReport() { return 0; }
__attribute__((visibility("default"))) int GetVersionFromFile() { return 0; }

}
