/*
 * Forwards the page's calls to the window that owns it, to the app settings and to the autostart
 * helper. The window is the QObject parent, so the bridge goes away with it. The one piece of
 * timing is in connectNotify: when onMagnetListReceived gains a receiver, the window hands over
 * its kept links from the event loop.
 */
#include "QuarnBrowserBridge.h"

#include <QMetaMethod>
#include <QSettings>
#include <QTimer>
#include <QUuid>
#include <QtDebug>

#include "ProgramPath.h"
#include "Quarn3MainWindow.h"
#include "appsettings/AppSettings.h"
#include "autostart/Autostart.h"
#include "docktile/DockTile.h"

namespace {

const char RunOnStartupName[] = "Quarn3";

}

// Passing the window as parent makes the window own and delete the bridge.
QuarnBrowserBridge::QuarnBrowserBridge(Quarn3MainWindow* window)
    : QObject(window)
    , m_window(window)
{
}

ScriptMembers QuarnBrowserBridge::scriptMembers()
{
    return ScriptObject::declaredMembers(staticMetaObject);
}

bool QuarnBrowserBridge::hasMagnetListener() const
{
    // True as soon as any receiver is connected to the signal, whichever side made the connection.
    return isSignalConnected(QMetaMethod::fromSignal(&QuarnBrowserBridge::onMagnetListReceived));
}

void QuarnBrowserBridge::connectNotify(const QMetaMethod& signal)
{
    // Connections to every other signal are ignored; each new connection to this one schedules its
    // own hand-over.
    if (signal != QMetaMethod::fromSignal(&QuarnBrowserBridge::onMagnetListReceived))
        return;
    // Not inside the script's connect() call: once it has returned.
    QTimer::singleShot(0, m_window, [window = m_window] { window->handOverMagnets(); });
}

bool QuarnBrowserBridge::isVisible() const
{
    return m_window->isVisible();
}

void QuarnBrowserBridge::showWindow()
{
    m_window->showWindow();
}

QString QuarnBrowserBridge::getUuid()
{
    const auto settings = AppSettings::open();
    // Only this settings scope is read, so a value kept in a fallback location is never taken as
    // this install's id.
    settings->setFallbacksEnabled(false);
    // A missing or unparsable value gives a null UUID, so the first call makes and stores one and
    // later calls return that same one.
    QUuid uuid = QUuid::fromString(settings->value(QStringLiteral("Uuid")).toString());
    if (uuid.isNull()) {
        uuid = QUuid::createUuid();
        settings->setValue(QStringLiteral("Uuid"), uuid.toString(QUuid::WithoutBraces));
    }
    return uuid.toString(QUuid::WithoutBraces);
}

void QuarnBrowserBridge::setRunOnStartup(bool enable)
{
    // A failure is only logged; the page gets no result and can ask isRunOnStartupEnabled.
    if (!Autostart::setEnabled(QString::fromLatin1(RunOnStartupName), ProgramPath::path(), enable))
        qWarning() << "Run on start-up could not be" << (enable ? "set" : "removed");
}

bool QuarnBrowserBridge::isRunOnStartupEnabled()
{
    return Autostart::isEnabledFor(QString::fromLatin1(RunOnStartupName), ProgramPath::path());
}

void QuarnBrowserBridge::setTaskbarProgress(int percents)
{
    m_window->dockTile().setProgress(percents);
}
