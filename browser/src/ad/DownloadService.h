#pragma once

#include <QtGlobal>

class DownloadRequest;
class QUrl;

// Resolves a link's redirects before the desktop opens it. One process-wide instance.
class DownloadService
{
public:
    virtual ~DownloadService();

    // Null when no request was made (empty or invalid URL). The caller owns the request.
    virtual DownloadRequest* download(const QUrl& url, qint64 unused) = 0;

    static DownloadService* instance();
    static void setInstance(DownloadService* service);
};
