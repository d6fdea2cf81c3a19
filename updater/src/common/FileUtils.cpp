/*
 * Filesystem helpers for applying an update: createTmpDir makes a fresh, uniquely named work
 * folder, and copyFolder merges one tree over another, files before subfolders.
 */
#include "common/FileUtils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

namespace FileUtils {

namespace {

constexpr int MaxNameTries = 1000;

}

QString createTmpDir(const QString& base)
{
    // With base "/tmp" at second 100, the names tried are "/tmp/quarn3update.100", then ".100.1"
    // up to ".100.999".
    const QString stem = base + QStringLiteral("/quarn3update.") + QString::number(QDateTime::currentSecsSinceEpoch());
    // Two sets applied within one second must not share a folder: the second would pick up
    // the first one's files.
    if (QDir().mkpath(base)) {
        for (int n = 0; n < MaxNameTries; ++n) {
            const QString path = n == 0 ? stem : stem + QLatin1Char('.') + QString::number(n);
            // A name that exists, or whose mkdir fails, moves on to the next suffix.
            if (!QFileInfo::exists(path) && QDir().mkdir(path))
                return path;
        }
    }
    qWarning() << "Unable to create temporary directory";
    return QString();
}

bool copyFolder(const QString& source, const QString& target)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    // Only the target itself is made here; its parent must already exist.
    if (!QFileInfo::exists(target) && !QDir().mkdir(target))
        return false;

    // Hidden files are not listed. An existing target file is removed first because QFile::copy
    // does not overwrite.
    for (const QFileInfo& entry : sourceDir.entryInfoList(QDir::Files)) {
        const QString to = target + QLatin1Char('/') + entry.fileName();
        QFile old(to);
        if (old.exists() && !old.remove()) {
            qCritical().noquote() << QStringLiteral("Unable to remove previous version of ") + to + QStringLiteral(": ")
                    + old.errorString();
            return false;
        }
        qDebug() << "Copy" << entry.absoluteFilePath() << "to" << to;
        QFile from(entry.absoluteFilePath());
        if (!from.copy(to)) {
            qCritical().noquote() << QStringLiteral("Unable to update ") + to + QStringLiteral(": ") + from.errorString();
            return false;
        }
    }
    for (const QFileInfo& entry : sourceDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A linked folder could lead back into the source: copying it would never end.
        if (entry.isSymLink())
            continue;
        // Each subfolder is created by the recursive call's own check above.
        if (!copyFolder(entry.absoluteFilePath(), target + QLatin1Char('/') + entry.fileName()))
            return false;
    }
    return true;
}

}
