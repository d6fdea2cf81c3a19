#pragma once

#include <QString>
#include <QStringList>

// The backup copy of the program that installs a prepared update:
// <program folder>/backup_<version>/quarn3.
namespace BackupCopy {

QString path(const QString& programFolder);

// Starts the backup copy detached with "--update", "--", the program's path and then
// `extraArguments`. False (and logged) when the copy is missing or does not start.
bool startUpdate(const QString& programFolder, const QStringList& extraArguments);

}
