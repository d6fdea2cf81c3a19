#pragma once

#include <QNetworkAccessManager>

#include "ad/DownloadService.h"

// The link download service: HEAD requests through one access manager whose cookies
// persist between runs.
class DownloadServiceImpl : public DownloadService
{
public:
    DownloadServiceImpl();
    // Uses the given cookie file in place of the user's one.
    explicit DownloadServiceImpl(const QString& cookieFile);
    ~DownloadServiceImpl() override;

    DownloadRequest* download(const QUrl& url, qint64 unused) override;

    QNetworkAccessManager& manager() { return m_manager; }

    // $XDG_DATA_HOME/Quarn3/cookies.ini
    static QString defaultCookieFile();

private:
    QNetworkAccessManager m_manager;
};
