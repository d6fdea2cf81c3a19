#include "common/Common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace Common {

namespace {

QString updateFileName(const QString& version, const char* suffix)
{
    return QStringLiteral("update_") + version + QLatin1String(suffix);
}

// Not hidden ('.' names) and not "system" entries (sockets, FIFOs, devices).
constexpr QDir::Filters Entries = QDir::AllEntries | QDir::NoDotAndDotDot;

}

QString getUpdateFileName(const QString& version) { return updateFileName(version, ".zip"); }
QString getUpdateVersionFileName(const QString& version) { return updateFileName(version, ".version"); }
QString getUpdateSha1FileName(const QString& version) { return updateFileName(version, ".sha1"); }
QString getUpdateSignatureFileName(const QString& version) { return updateFileName(version, ".signature"); }

bool isSafeVersion(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z._-]{0,63}$"));
    return pattern.match(version).hasMatch() && !version.contains(QStringLiteral(".."));
}

bool removeDir(const QString& path)
{
    const QFileInfo folder(path);
    if (!folder.exists() && !folder.isSymLink())
        return true;
    if (folder.isSymLink())
        return QFile::remove(path);
    const QDir dir(path);
    // Everything goes, dot-files included: an update folder is removed whole.
    for (const QFileInfo& entry : dir.entryInfoList(Entries | QDir::Hidden | QDir::System)) {
        // A link to a folder goes as a link: what it points to is not ours to delete.
        const bool removed = entry.isDir() && !entry.isSymLink() ? removeDir(entry.absoluteFilePath())
                                                                 : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    return QDir(folder.absolutePath()).rmdir(folder.fileName());
}

bool copyDir(const QString& source, const QString& target)
{
    removeDir(target);
    const QFileInfo targetInfo(target);
    if (!QDir(targetInfo.absolutePath()).mkdir(targetInfo.fileName()))
        return false;
    for (const QFileInfo& entry : QDir(source).entryInfoList(Entries)) {
        const QString to = target + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            // A linked folder could lead back into the source: copying it would never end.
            if (entry.isSymLink())
                continue;
            if (!copyDir(entry.absoluteFilePath(), to))
                return false;
        } else if (entry.isFile()) {
            if (!QFile::copy(entry.absoluteFilePath(), to))
                return false;
        }
    }
    return true;
}

}
