/*
 * Finds and starts the backup copy of the program that installs a prepared update, and lets that
 * copy learn which process it has to wait for. startUpdate asks UpdateManager::prepUpdate to make
 * the copy when it is not yet executable, then starts it detached with this process's id in its
 * environment. The started copy calls takeQuittingPid, which reads that id once and removes the
 * variable.
 */
#include "BackupCopy.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include "UpdateManager.h"
#include "Version.h"

namespace BackupCopy {

namespace {

// Tells the backup copy which process it waits for.
const char QuittingPidVariable[] = "QUARN_QUITTING_PID";

}

QString path(const QString& programFolder)
{
    return programFolder + QStringLiteral("/backup_") + QString::fromLatin1(ProgramVersion)
        + QStringLiteral("/quarn3");
}

bool startUpdate(const QString& programFolder, const QStringList& extraArguments)
{
    const QString backup = path(programFolder);
    // Checked again after preparing, since prepUpdate may still leave no executable copy behind,
    // and then the update is refused.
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
    QProcess process;
    process.setProgram(backup);
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the child's environment gets the id; this process's own environment is left as it was.
    environment.insert(QString::fromLatin1(QuittingPidVariable), QString::number(QCoreApplication::applicationPid()));
    process.setProcessEnvironment(environment);
    if (!process.startDetached()) {
        qWarning() << "Backup copy did not start:" << backup;
        return false;
    }
    return true;
}

qint64 takeQuittingPid()
{
    // A missing or non-numeric variable reads as 0, which stands for no process given.
    const qint64 pid = qEnvironmentVariable(QuittingPidVariable).toLongLong();
    // The browser the updater starts again must not inherit it.
    qunsetenv(QuittingPidVariable);
    return pid;
}

}
