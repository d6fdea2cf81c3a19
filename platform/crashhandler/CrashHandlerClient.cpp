/*
 * Loads the crash-report library from the first candidate that both loads and exports every entry
 * point, then fills an application record and installs the handler through two of them. init
 * returns false and does nothing when no library was loaded. The record and the strings it points
 * to are members, so they outlive the call.
 */
#include "crashhandler/CrashHandlerClient.h"

#include <cstring>

#include <QLibrary>

#include "crashhandler/CrashHandlerRecords.h"

namespace {

const char* const EntryPoints[] = {
    "InitCrashHandler",     "SendReport",           "IsReadyToExit",     "AddUserInfoToReport",
    "AddFileToReport",      "RemoveFileFromReport", "GetVersionFromApp", "GetVersionFromFile",
};

}

CrashHandlerClient::CrashHandlerClient(const QStringList& candidates)
{
    for (const QString& name : candidates) {
        auto library = std::make_unique<QLibrary>(name);
        if (!library->load())
            continue;
        bool complete = true;
        // A library missing any one entry point is unloaded and the next candidate is tried.
        for (const char* entry : EntryPoints)
            complete = complete && library->resolve(entry) != nullptr;
        if (!complete) {
            library->unload();
            continue;
        }
        m_init = library->resolve("InitCrashHandler");
        m_getVersionFromApp = library->resolve("GetVersionFromApp");
        m_library = std::move(library);
        return;
    }
}

CrashHandlerClient::~CrashHandlerClient() = default;

bool CrashHandlerClient::init(const std::string& applicationGuid, const std::string& prefix,
                              const std::wstring& applicationName, const std::wstring& company)
{
    if (!m_library)
        return false;
    m_guid = applicationGuid;
    m_prefix = prefix;
    m_name = applicationName;
    m_company = company;

    m_info = std::make_unique<CrashApplicationInfo>();
    // Fields not set below stay zero.
    std::memset(m_info.get(), 0, sizeof(CrashApplicationInfo));
    m_info->size = sizeof(CrashApplicationInfo);
    // The record points into the member strings, so these must not change while the library may
    // use it.
    m_info->applicationGuid = m_guid.c_str();
    m_info->prefix = m_prefix.c_str();
    m_info->applicationName = m_name.c_str();
    m_info->company = m_company.c_str();
    if (reinterpret_cast<CrashGetVersionFromAppFn>(m_getVersionFromApp)(m_info.get()) == 0)
        m_info->version[0] = 1;

    CrashHandlerSettings settings;
    // The settings are passed all zero apart from their size.
    std::memset(&settings, 0, sizeof settings);
    settings.size = sizeof settings;
    // The handler's result says nothing we could act on; crash reporting is best effort.
    reinterpret_cast<CrashInitFn>(m_init)(m_info.get(), &settings, 1);
    return true;
}
