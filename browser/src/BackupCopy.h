#pragma once

#include <QString>
#include <QStringList>

// The backup copy of the program that installs a prepared update:
// <program folder>/backup_<version>/quarn3.
namespace BackupCopy {

QString path(const QString& programFolder);

// Starts the backup copy detached with "--update", "--", the program's path and then
// `extraArguments`. False (and logged) when the copy is missing or does not start.
// The backup copy learns this process's id, to wait for its end.
bool startUpdate(const QString& programFolder, const QStringList& extraArguments);

// In the backup copy: the id of the process that started it (0 when none was given).
qint64 takeQuittingPid();

}
