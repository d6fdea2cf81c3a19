#include "docktile/DockTile.h"

#include <algorithm>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace {

void publish(int percent)
{
    // Without a session bus there is nobody to tell, and connecting would only try to
    // start one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/quarn/launcherentry"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    const QVariantMap properties{
        {QStringLiteral("progress"), percent / 100.0},
        {QStringLiteral("progress-visible"), percent > 0 && percent < 100},
    };
    signal << QStringLiteral("application://") + QString::fromLatin1(DockTile::DesktopId) << properties;
    bus.send(signal);
}

}

void DockTile::setProgress(int percent)
{
    // The page sets the progress after every download list it polls: the docks hear only
    // changes, not a signal on the session bus every poll.
    const int clamped = std::clamp(percent, 0, 100);
    if (clamped == m_progress)
        return;
    m_progress = clamped;
    publish(m_progress);
}
