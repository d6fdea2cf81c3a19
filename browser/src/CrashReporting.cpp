/*
 * Fills the process-wide crash-report settings and, at most once per process, loads and
 * initializes the crash handler client. setupCrashReporting writes every setting, checks them with
 * isComplete, and only then tries the library; crashReportSettings and crashHandlerClient hand the
 * results to other code. A repeated call rewrites the settings but keeps a client already made.
 */
#include "CrashReporting.h"

#include <memory>

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <QtDebug>

#include "ProgramPath.h"
#include "Version.h"
#include "crashhandler/CrashHandlerClient.h"

#ifndef QUARN_CRASH_SERVER
// Empty by default, so setWide leaves crashServer at "unknown" and the settings stay incomplete.
#define QUARN_CRASH_SERVER ""
#endif

namespace {

constexpr char ApplicationGuid[] = "7c41d2e5-8a06-4b93-9e5f-2d18c6a0b47e";

CrashReportSettings g_settings;
std::unique_ptr<CrashHandlerClient> g_client;

// An empty text sets nothing: the value keeps what it had.
void setWide(std::wstring& target, const QString& value)
{
    if (!value.isEmpty())
        target = value.toStdWString();
}

}

bool CrashReportSettings::isComplete() const
{
    // The company, GUID and prefix are not checked; only these four start as "unknown".
    for (const std::wstring* value : {&applicationName, &version, &crashServer, &dumpFolder}) {
        if (*value == L"unknown")
            return false;
    }
    return true;
}

void setupCrashReporting()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // With no writable data location the folder stays empty, dumpFolder keeps "unknown" and
    // reporting stays off.
    const QString dumpFolder = appData.isEmpty() ? QString() : appData + QStringLiteral("/Quarn3/dump");
    if (!dumpFolder.isEmpty())
        QDir().mkpath(dumpFolder);

    setWide(g_settings.applicationName, QStringLiteral("Quarn3"));
    setWide(g_settings.version, QString::fromLatin1(ProgramVersion));
    // The crash server is ours to configure; left empty, no report ever leaves the machine.
    setWide(g_settings.crashServer, QString::fromUtf8(QUARN_CRASH_SERVER));
    setWide(g_settings.dumpFolder, dumpFolder);
    g_settings.applicationGuid = ApplicationGuid;
    g_settings.prefix = "Quarn3";
    setWide(g_settings.company, QStringLiteral("Balvik"));

    // A second call finds the client and returns before loading the library again.
    if (!g_settings.isComplete() || g_client)
        return;
    // The program folder first, then the normal library search.
    g_client = std::make_unique<CrashHandlerClient>(
        QStringList{ProgramPath::folder() + QStringLiteral("/libcrshhndl"), QStringLiteral("crshhndl")});
    // A client whose library did not load is dropped, so crashHandlerClient returns null.
    if (!g_client->isLoaded()) {
        g_client.reset();
        return;
    }
    g_client->init(g_settings.applicationGuid, g_settings.prefix, g_settings.applicationName,
                   g_settings.company);
}

const CrashReportSettings& crashReportSettings()
{
    return g_settings;
}

const CrashHandlerClient* crashHandlerClient()
{
    return g_client.get();
}
