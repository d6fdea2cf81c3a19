#pragma once

#include <memory>
#include <string>

#include <QStringList>

class QLibrary;
struct CrashApplicationInfo;

// The crash-report client library "crshhndl", loaded at run time. When the library or
// any of its eight entry points is missing the client stays unloaded and crash reporting
// is simply off.
class CrashHandlerClient
{
public:
    // Tries each candidate library name or path in order (QLibrary naming: "crshhndl"
    // finds libcrshhndl.so on the library search path).
    explicit CrashHandlerClient(const QStringList& candidates);
    ~CrashHandlerClient();
    CrashHandlerClient(const CrashHandlerClient&) = delete;
    CrashHandlerClient& operator=(const CrashHandlerClient&) = delete;

    bool isLoaded() const { return m_library != nullptr; }

    // Asks the library for the version parts ("GetVersionFromApp"; on failure the first
    // part becomes 1) and installs the handler ("InitCrashHandler"). False when unloaded.
    bool init(const std::string& applicationGuid, const std::string& prefix,
              const std::wstring& applicationName, const std::wstring& company);

private:
    std::unique_ptr<QLibrary> m_library;
    void (*m_init)() = nullptr;
    void (*m_getVersionFromApp)() = nullptr;
    // The library keeps pointers into the record and its texts: they live with the client.
    std::unique_ptr<CrashApplicationInfo> m_info;
    std::string m_guid;
    std::string m_prefix;
    std::wstring m_name;
    std::wstring m_company;
};
