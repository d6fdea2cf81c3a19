/*
 * Downloads one update archive into a new temporary file, following redirects by hand through
 * UpdateNetwork, and reports through updateDownloaded or updateDownloadFailed. The constructor
 * opens the file and sends the first GET. Each readyRead appends its chunk to the file. On
 * finished, UpdateNetwork::finish decides whether to follow a redirect, fail, or flush and report.
 * Once fail() has set m_failed, later chunks and the finished reply change nothing. The destructor
 * aborts a reply still running and removes the file.
 */
#include "UpdateDownloader.h"

#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QNetworkReply>
#include <QtDebug>

#include "UpdateChecker.h"
#include "UpdateNetwork.h"

namespace {

// Registering the pointer type lets the signals carry it through queued connections.
const int DownloaderMetaType = qRegisterMetaType<UpdateDownloader*>();
constexpr int MaxNameTries = 100;

}

UpdateDownloader::UpdateDownloader(const UpdateChecker* checker, QObject* parent)
    : QObject(parent)
    , m_fromVersion(checker->fromVersion())
    , m_toVersion(checker->version())
    , m_sha1(checker->sha1())
    , m_signature(checker->signature())
{
    static_cast<void>(DownloaderMetaType);
    QDir().mkpath(QStringLiteral("updates"));
    if (!openTemporaryFile()) {
        qWarning() << "Can't open temporary file";
        // Queued, so that a receiver connected after construction hears it.
        QMetaObject::invokeMethod(this, [this] { fail(); }, Qt::QueuedConnection);
        return;
    }
    qDebug() << "Start download from" << checker->url().toString();
    get(checker->url());
}

UpdateDownloader::~UpdateDownloader()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    if (!m_file.fileName().isEmpty())
        m_file.remove();
}

// Two downloads started in the same second must not write into one file.
bool UpdateDownloader::openTemporaryFile()
{
    const QString stem = QStringLiteral("Quarn.") + QString::number(QDateTime::currentSecsSinceEpoch());
    for (int n = 0; n < MaxNameTries; ++n) {
        // The first try is the bare stem, then the stem with ".1" up to ".99". NewOnly makes open
        // fail when the name already exists.
        m_file.setFileName(n == 0 ? stem : stem + QLatin1Char('.') + QString::number(n));
        if (m_file.open(QIODevice::ReadWrite | QIODevice::NewOnly))
            return true;
    }
    // An empty name tells the destructor there is no file of ours to remove.
    m_file.setFileName(QString());
    return false;
}

void UpdateDownloader::get(const QUrl& url)
{
    m_reply = UpdateNetwork::get(url);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateDownloader::replyReadyReadSlot);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateDownloader::replyFinishedSlot);
}

void UpdateDownloader::fail()
{
    m_failed = true;
    emit updateDownloadFailed(this);
}

void UpdateDownloader::replyReadyReadSlot()
{
    const QByteArray data = m_reply->readAll();
    // The body of a redirecting answer is not part of the archive.
    if (m_failed || !UpdateNetwork::redirectTarget(m_reply).isEmpty())
        return;
    if (m_file.write(data) != data.size()) {
        qWarning() << "Write to temporary file failed";
        // Going on would only end in a broken archive: stop the transfer now.
        fail();
        // The abort still ends in finished, whose slot returns early because m_failed is set.
        m_reply->abort();
    }
}

void UpdateDownloader::replyFinishedSlot()
{
    QNetworkReply* reply = m_reply;
    // m_reply is cleared before the switch, because the Redirect case stores a new reply in it
    // through get().
    m_reply = nullptr;
    reply->deleteLater();
    if (m_failed)
        return;
    QUrl next;
    // m_redirects counts across the whole download, so the MaxRedirects limit covers the whole
    // chain of redirects, not each step.
    switch (UpdateNetwork::finish(reply, m_redirects, next)) {
    case UpdateNetwork::Outcome::Redirect:
        get(next);
        return;
    case UpdateNetwork::Outcome::NetworkError:
        qWarning() << "Unable to download update: http error" << UpdateNetwork::statusCode(reply);
        fail();
        return;
    case UpdateNetwork::Outcome::Refused:
    case UpdateNetwork::Outcome::HttpError:
        fail();
        return;
    case UpdateNetwork::Outcome::Ok:
        break;
    }
    if (!m_file.flush()) {
        qWarning() << "Flush temporary file failed";
        fail();
        return;
    }
    qDebug() << "Update downloaded" << m_file.fileName();
    emit updateDownloaded(this);
}
