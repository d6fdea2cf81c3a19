/*
 * Manages a log-on autostart desktop entry: writes or deletes it, and checks it by comparing its
 * Exec line with the one this program would write.
 */
#include "autostart/Autostart.h"

#include <QFile>
#include <QStandardPaths>

#include "desktopentry/DesktopEntry.h"

namespace Autostart {

namespace {

QString entryPath(const QString& entryName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/") + entryName + QStringLiteral(".desktop");
}

}

bool setEnabled(const QString& entryName, const QString& programPath, bool enable)
{
    const QString path = entryPath(entryName);
    // Disabling counts as success when the file is already absent.
    if (!enable)
        return !QFile::exists(path) || QFile::remove(path);
    return DesktopEntry::write(path, {
        {QStringLiteral("Type"), QStringLiteral("Application")},
        {QStringLiteral("Name"), entryName},
        {QStringLiteral("Exec"), DesktopEntry::execLine({programPath})},
        {QStringLiteral("Terminal"), QStringLiteral("false")},
    });
}

bool isEnabledFor(const QString& entryName, const QString& programPath)
{
    const auto exec = DesktopEntry::readValue(entryPath(entryName), QStringLiteral("Exec"));
    // A missing file or Exec key, or an entry for another program path, gives false.
    return exec && *exec == DesktopEntry::execLine({programPath});
}

}
