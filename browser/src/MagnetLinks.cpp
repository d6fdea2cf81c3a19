#include "MagnetLinks.h"

#include <QSettings>
#include <QtDebug>

#include "urlhandler/UrlHandler.h"

namespace MagnetLinks {

const char DesktopId[] = "quarn3.desktop";

void registerProgram(const QString& programPath, QSettings& settings)
{
    qInfo() << "Quarn3Application::registerMagnetLinks()";
    const QString scheme = QStringLiteral("magnet");
    const QString ours = QString::fromLatin1(DesktopId);
    // xdg-mime takes seconds: run it only when something has to change.
    if (UrlHandler::isRegistered(ours, programPath, scheme)) {
        qInfo() << "Magnet links already registered";
        return;
    }
    const QString previous = UrlHandler::defaultHandler(scheme);
    // Another program's handler is kept so it can be given back; our own id (from any
    // folder we were installed in) is not worth keeping.
    if (!previous.isEmpty() && previous != ours)
        settings.setValue(QStringLiteral("magnet/Previous"), previous);
    if (!UrlHandler::registerProgram(ours, QStringLiteral("Quarn"), programPath, scheme))
        qWarning() << "Magnet link registration failed";
    settings.sync();
}

}
