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
    m_answeredByHead = false;
    // Only heads matter here; whatever body arrives before the head is acted on stays small.
    reply->setReadBufferSize(MaxBufferedBody);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadRequestImpl::metaDataChanged);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadRequestImpl::internalDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &DownloadRequestImpl::internalFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &DownloadRequestImpl::internalError);
    m_redirectPending = false;
}

bool DownloadRequestImpl::isFinished() const
{
    return m_failed || m_answeredByHead || (m_reply && !m_redirectPending && m_reply->isFinished());
}

QNetworkReply::NetworkError DownloadRequestImpl::error() const
{
    // The body was cut off on purpose; the reply's own "canceled" says nothing.
    if (m_answeredByHead)
        return m_failed ? QNetworkReply::ProtocolFailure : QNetworkReply::NoError;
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
    if (!ok)
        return;   // no HTTP answer: it ends with finished() or an error
    // The head says all the window needs: a body (a redirect target fetched with GET may
    // announce hundreds of megabytes) is never read.
    m_reply->disconnect(this);
    stopReply();
    m_answeredByHead = true;
    if (status >= 400) {
        fail("answered with an error status");
        return;
    }
    if (m_redirectPending && followRedirect())
        return;
    m_redirectPending = false;
    emit downloadComplete();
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
    if (m_redirectPending && followRedirect())
        return;
    m_redirectPending = false;
    emit downloadComplete();
}

bool DownloadRequestImpl::followRedirect()
{
    const QUrl location = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // A 3xx without a target is the final answer.
    if (location.isEmpty())
        return false;
    redirectTo(m_reply->url().resolved(location));
    return true;
}

// Stops the transfer at once; the reply object stays for reply() and fileName().
void DownloadRequestImpl::stopReply()
{
    if (!m_reply->isFinished())
        m_reply->abort();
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
