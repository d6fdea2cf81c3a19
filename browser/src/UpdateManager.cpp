#include "UpdateManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QtDebug>

#include "UpdateChecker.h"
#include "UpdateDownloader.h"
#include "Version.h"
#include "common/Common.h"

namespace {

QString programVersion()
{
    return QString::fromLatin1(ProgramVersion);
}

QString programFolder()
{
    return QDir::currentPath();
}

QString updatesFolder()
{
    return programFolder() + QStringLiteral("/updates");
}

bool writeSetFile(const QString& path, const QByteArray& content, QStringList& written)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << "Unable to open" << path;
        return false;
    }
    written << path;
    if (file.write(content) != content.size() || !file.flush()) {
        qDebug() << "Unable to write to" << path << file.errorString();
        return false;
    }
    return true;
}

void removeFiles(const QStringList& paths)
{
    for (const QString& path : paths)
        QFile::remove(path);
}

// Copies the top-level files of `from` that `matches` accepts into `to`.
template<typename Match>
bool copyMatching(const QString& from, const QString& to, Match matches)
{
    for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::Files, QDir::Name)) {
        if (!matches(entry))
            continue;
        const QString target = to + QLatin1Char('/') + entry.fileName();
        QFile::remove(target);
        qDebug() << "Copy" << entry.absoluteFilePath() << "to" << target;
        if (!QFile::copy(entry.absoluteFilePath(), target)) {
            qDebug() << "Copy" << entry.absoluteFilePath() << "to" << target << "failed";
            return false;
        }
    }
    return true;
}

}

UpdateManager::UpdateManager(QObject* parent)
    : QObject(parent)
    , m_chainVersion(programVersion())
    , m_timer(new QTimer(this))
    , m_firstCheck(new QTimer(this))
    , m_walked({programVersion()})
{
    connect(m_timer, &QTimer::timeout, this, &UpdateManager::checkOnce);
    m_timer->start(CheckIntervalMs);
    // A child timer rather than QTimer::singleShot: it moves to the update thread with us.
    m_firstCheck->setSingleShot(true);
    connect(m_firstCheck, &QTimer::timeout, this, &UpdateManager::checkOnce);
    m_firstCheck->start(FirstCheckDelayMs);
    qDebug() << "Update Manager started";
}

void UpdateManager::checkOnce()
{
    // The walk under way ends with the signal the asker waits for; a second walk beside it
    // would download the same archives and race for the same files.
    if (m_walking) {
        qDebug() << "Update check already running";
        return;
    }
    m_walking = true;
    checkNext();
}

void UpdateManager::checkNext()
{
    auto* checker = new UpdateChecker(m_chainVersion, this);
    connect(checker, &UpdateChecker::newVersionAvailable, this, &UpdateManager::newVersionAvailableSlot);
    connect(checker, &UpdateChecker::noNewVersionAvailable, this, &UpdateManager::noNewVersionAvailableSlot);
}

void UpdateManager::newVersionAvailableSlot(UpdateChecker* checker)
{
    qDebug() << "Update available";
    checker->deleteLater();
    if (m_walked.contains(checker->version())) {
        // A server that offers a version the chain has already passed would keep us
        // checking and downloading for ever.
        qWarning() << "Update chain returns to" << checker->version() << ": stopping";
        noNewVersionAvailableSlot(checker);
        return;
    }
    const QString stored = updatesFolder() + QLatin1Char('/') + Common::getUpdateFileName(checker->fromVersion());
    if (QFileInfo::exists(stored)) {
        chainTo(checker->version());
        qDebug() << "Update file" << stored << "already downloaded";
        return;
    }
    auto* downloader = new UpdateDownloader(checker, this);
    connect(downloader, &UpdateDownloader::updateDownloaded, this, &UpdateManager::updateDownloadedSlot);
    // A failed download ends the walk; its partial file goes at once instead of lying in the
    // program folder until the program ends.
    connect(downloader, &UpdateDownloader::updateDownloadFailed, this, [this](UpdateDownloader* failed) {
        qDebug() << "Update download failed";
        failed->deleteLater();
        endWalk(QString::fromLatin1(UpdateFailure::Download));
    });
}

void UpdateManager::updateDownloadedSlot(UpdateDownloader* downloader)
{
    downloader->deleteLater();
    const Common::Sha1Result digest = Common::getFileSha1(downloader->fileName());
    if (!digest.ok) {
        qDebug() << "Unable to calculate sha1 sum:" << digest.error;
        endWalk(QString::fromLatin1(UpdateFailure::Sha1));
        return;
    }
    const QString hex = QString::fromLatin1(digest.digest.toHex());
    qDebug() << "SHA1 of" << downloader->fileName() << "is" << hex;
    qDebug() << "Waiting for" << downloader->sha1();
    if (downloader->sha1() != hex) {
        qDebug() << "Incorrent SHA1 sum";
        endWalk(QString::fromLatin1(UpdateFailure::Sha1));
        return;
    }
    const Common::SignatureCheckResult check = Common::verifySignature(downloader->signature(), digest);
    if (!check.ok) {
        qDebug() << check.error;
        endWalk(QString::fromLatin1(UpdateFailure::Signature));
        return;
    }
    qDebug() << "Signature verification ok";

    const QString folder = updatesFolder();
    QDir().mkpath(folder);
    const QString from = downloader->fromVersion();
    const QString base = folder + QLatin1Char('/');
    QStringList written;
    if (!writeSetFile(base + Common::getUpdateSignatureFileName(from), downloader->signature(), written)
        || !writeSetFile(base + Common::getUpdateSha1FileName(from), downloader->sha1().toUtf8(), written)
        || !writeSetFile(base + Common::getUpdateVersionFileName(from), downloader->toVersion().toUtf8(), written)) {
        removeFiles(written);
        endWalk(QString::fromLatin1(UpdateFailure::Store));
        return;
    }
    const QString archive = base + Common::getUpdateFileName(from);
    QFile::remove(archive);
    if (!QFile::copy(downloader->fileName(), archive)) {
        removeFiles(written);
        qDebug() << "Unable to copy update file to" << archive;
        endWalk(QString::fromLatin1(UpdateFailure::Store));
        return;
    }
    chainTo(downloader->toVersion());
}

// One more link of the chain is stored: ask for the next one at once.
void UpdateManager::chainTo(const QString& version)
{
    QTimer::singleShot(0, this, &UpdateManager::checkNext);
    m_chainVersion = version;
    m_walked.insert(version);
    if (prepUpdate(programFolder())) {
        Common::setNeedUpdate();
        emit updateAvailable(version);
    }
}

void UpdateManager::noNewVersionAvailableSlot(UpdateChecker* checker)
{
    checker->deleteLater();
    if (checker->failure().isEmpty())
        qDebug() << "No updates available";
    endWalk(checker->failure());
}

// Every walk ends with one signal, also a failed one: the page waits for it to let the user
// ask again. A failure is never reported as "no update"; once a link of the chain is
// prepared, that update is what the user can install, whatever happened after it.
void UpdateManager::endWalk(const QString& failure)
{
    m_walking = false;
    if (m_chainVersion != programVersion()) {
        emit updateAvailable(m_chainVersion);
    } else if (failure.isEmpty()) {
        emit updateUnvailable();
    } else {
        qWarning() << "Update failed:" << failure;
        emit updateFailed(failure);
    }
}

bool UpdateManager::prepUpdate(const QString& appDir)
{
    // The update thread and the GUI thread may both make the backup: one at a time.
    static QMutex busy;
    const QMutexLocker lock(&busy);
    const QString backup = appDir + QStringLiteral("/backup_") + programVersion();
    qDebug() << "copy path:" << backup;
    const QDir app(appDir);
    for (const QString& old : app.entryList({QStringLiteral("backup*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        Common::removeDir(app.filePath(old));
    QDir().mkpath(backup);

    // The program files are the executables and shared libraries at the top of the folder.
    qDebug() << "Copy exes";
    if (!copyMatching(appDir, backup, [](const QFileInfo& f) { return f.isExecutable() && !f.isSymLink(); }))
        return false;
    qDebug() << "Copy dlls";
    if (!copyMatching(appDir, backup, [](const QFileInfo& f) {
            return !f.isExecutable() && (f.suffix() == QLatin1String("so") || f.fileName().contains(QLatin1String(".so.")));
        }))
        return false;
    qDebug() << "Copy plugins";
    if (!Common::copyDir(appDir + QStringLiteral("/plugins"), backup + QStringLiteral("/plugins"))) {
        qDebug() << "copy plugins failed";
        return false;
    }
    return true;
}
