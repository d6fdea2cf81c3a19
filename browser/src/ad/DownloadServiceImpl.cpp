/*
 * Builds the link download service: one access manager with a file-backed cookie jar, which sends
 * a HEAD request for each link and wraps the reply in a request object.
 */
#include "ad/DownloadServiceImpl.h"

#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>
#include <QtDebug>

#include "ad/CookieJarImpl.h"
#include "ad/DownloadRequestImpl.h"

DownloadServiceImpl::DownloadServiceImpl()
    : DownloadServiceImpl(defaultCookieFile())
{
}

DownloadServiceImpl::DownloadServiceImpl(const QString& cookieFile)
{
    // The manager takes the jar as its child and deletes it (saving the cookies) with itself.
    m_manager.setCookieJar(new CookieJarImpl(cookieFile));
}

DownloadServiceImpl::~DownloadServiceImpl() = default;

QString DownloadServiceImpl::defaultCookieFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Quarn3/cookies.ini");
}

DownloadRequest* DownloadServiceImpl::download(const QUrl& url, qint64)
{
    if (url.isEmpty()) {
        qInfo() << "url empty";
        return nullptr;
    }
    if (!url.isValid()) {
        qInfo() << "url invalid";
        return nullptr;
    }
    // The request keeps this service's pointer to send the GET for each redirect, so the service
    // must outlive every request it hands out.
    return new DownloadRequestImpl(m_manager.head(QNetworkRequest(url)), this);
}
