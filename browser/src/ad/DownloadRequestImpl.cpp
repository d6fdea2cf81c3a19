#include "ad/DownloadRequestImpl.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QtDebug>

#include "ad/DownloadServiceImpl.h"

DownloadRequestImpl::DownloadRequestImpl(QNetworkReply* reply, DownloadServiceImpl* service)
    : m_service(service)
    , m_url(reply->url().toString())
{
    attach(reply);
}

DownloadRequestImpl::~DownloadRequestImpl()
{
    abort();
}

void DownloadRequestImpl::attach(QNetworkReply* reply)
{
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadRequestImpl::metaDataChanged);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadRequestImpl::internalDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &DownloadRequestImpl::internalFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &DownloadRequestImpl::internalError);
    m_redirectPending = false;
}

bool DownloadRequestImpl::isFinished() const
{
    return m_failed || (m_reply && !m_redirectPending && m_reply->isFinished());
}

QNetworkReply::NetworkError DownloadRequestImpl::error() const
{
    if (m_reply && m_reply->error() != QNetworkReply::NoError)
        return m_reply->error();
    return m_failed ? QNetworkReply::ProtocolFailure : QNetworkReply::NoError;
}

QString DownloadRequestImpl::errorString() const
{
    return m_reply ? m_reply->errorString() : QString();
}

QNetworkReply* DownloadRequestImpl::reply() const
{
    return m_redirectPending ? nullptr : m_reply;
}

void DownloadRequestImpl::abort()
{
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
}

void DownloadRequestImpl::metaDataChanged()
{
    bool ok = false;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(&ok);
    if (ok && status >= 300 && status <= 399)
        m_redirectPending = true;
    m_fileName = m_reply->url().fileName();
}

void DownloadRequestImpl::internalDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!m_redirectPending)
        emit downloadProgress(bytesReceived, bytesTotal);
}

void DownloadRequestImpl::internalError(QNetworkReply::NetworkError)
{
    m_reply->disconnect(this);
    emit downloadError();
}

void DownloadRequestImpl::internalFinished()
{
    m_reply->disconnect(this);
    if (m_reply->error() != QNetworkReply::NoError)
        return;
    if (!m_redirectPending) {
        emit downloadComplete();
        return;
    }
    const QUrl location = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (location.isEmpty()) {
        // A 3xx without a target is the final answer.
        m_redirectPending = false;
        emit downloadComplete();
        return;
    }
    redirectTo(m_reply->url().resolved(location));
}

void DownloadRequestImpl::redirectTo(const QUrl& target)
{
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        fail("redirect to another scheme not followed");
        return;
    }
    if (m_redirects >= MaxRedirects) {
        fail("too many redirects");
        return;
    }
    ++m_redirects;
    m_url = target.toString();
    m_reply->deleteLater();
    attach(m_service->manager().get(QNetworkRequest(target)));
}

// The request ends at the last URL it asked for; the caller opens that one.
void DownloadRequestImpl::fail(const char* why)
{
    qWarning() << "link" << m_url << ":" << why;
    m_redirectPending = false;
    m_failed = true;
    emit downloadError();
}
