#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>

// One request of the link download service; it lives across redirects while its reply
// changes. The caller owns it.
class DownloadRequest : public QObject
{
    Q_OBJECT
public:
    DownloadRequest() = default;

    virtual bool isFinished() const = 0;
    virtual QNetworkReply::NetworkError error() const = 0;
    virtual QString errorString() const = 0;
    virtual void setUserValue(int value) = 0;
    virtual int userValue() const = 0;
    // Null while a redirect is pending.
    virtual QNetworkReply* reply() const = 0;
    // The last segment of the current reply's URL path.
    virtual QString fileName() const = 0;
    // The URL now being requested; after redirects, the last target.
    virtual QString url() const = 0;
    virtual void abort() = 0;

signals:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadComplete();
    void downloadError();
};
