/*
 * Builds the fake home in the constructor. It makes an owner-only runtime folder, as
 * XDG_RUNTIME_DIR requires, and an empty config-dirs folder. It then points HOME and each XDG
 * variable under the temporary home and unsets the desktop-session variables. It must run before
 * QApplication so that Qt reads these.
 */
#include "GuiTestEnvironment.h"

#include <QDir>
#include <QFile>

GuiTestEnvironment::GuiTestEnvironment()
{
    const QString h = m_home.path();
    QDir().mkpath(runtimeDir());
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(h + QStringLiteral("/xdg-config-dirs"));
    qputenv("HOME", QFile::encodeName(h));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(h + QStringLiteral("/.cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    // No system-wide mimeapps.list and no desktop-specific xdg-mime back end.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(h + QStringLiteral("/xdg-config-dirs")));
    // Without these, desktop-specific integration could be chosen from the real session.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("GNOME_DESKTOP_SESSION_ID");
}
