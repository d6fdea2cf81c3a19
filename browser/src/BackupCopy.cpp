#include "BackupCopy.h"

#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include "UpdateManager.h"
#include "Version.h"

namespace BackupCopy {

QString path(const QString& programFolder)
{
    return programFolder + QStringLiteral("/backup_") + QString::fromLatin1(ProgramVersion)
        + QStringLiteral("/quarn3");
}

bool startUpdate(const QString& programFolder, const QStringList& extraArguments)
{
    const QString backup = path(programFolder);
    if (!QFileInfo(backup).isExecutable())
        UpdateManager::prepUpdate(programFolder);
    if (!QFileInfo(backup).isExecutable()) {
        qWarning() << "Backup copy is missing:" << backup;
        return false;
    }
    qInfo() << "start" << backup;
    const QStringList arguments = QStringList{QStringLiteral("--update"), QStringLiteral("--"),
                                              programFolder + QStringLiteral("/quarn3")}
        + extraArguments;
    if (!QProcess::startDetached(backup, arguments)) {
        qWarning() << "Backup copy did not start:" << backup;
        return false;
    }
    return true;
}

}
