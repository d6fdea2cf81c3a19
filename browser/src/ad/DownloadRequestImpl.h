#pragma once

#include "ad/DownloadRequest.h"

class DownloadServiceImpl;
class QUrl;

class DownloadRequestImpl : public DownloadRequest
{
    Q_OBJECT
public:
    // Redirects followed before the request counts as failed.
    static constexpr int MaxRedirects = 10;
    // Body bytes a reply may buffer before its head is acted on.
    static constexpr qint64 MaxBufferedBody = 64 * 1024;

    DownloadRequestImpl(QNetworkReply* reply, DownloadServiceImpl* service);
    ~DownloadRequestImpl() override;

    bool isFinished() const override;
    QNetworkReply::NetworkError error() const override;
    QString errorString() const override;
    void setUserValue(int value) override { m_userValue = value; }
    int userValue() const override { return m_userValue; }
    QNetworkReply* reply() const override;
    QString fileName() const override { return m_fileName; }
    QString url() const override { return m_url; }
    void abort() override;

private slots:
    void internalDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void internalFinished();
    void internalError(QNetworkReply::NetworkError error);
    void metaDataChanged();

private:
    void attach(QNetworkReply* reply);
    void redirectTo(const QUrl& target);
    // Follows the 3xx answer's target; false when it names none.
    bool followRedirect();
    void stopReply();
    void fail(const char* why);

    QNetworkReply* m_reply = nullptr;
    DownloadServiceImpl* m_service;
    int m_userValue = 0;
    bool m_redirectPending = false;
    QString m_fileName;
    QString m_url;
    int m_redirects = 0;
    bool m_failed = false;
    // Decided by the head alone; the reply was stopped before its body.
    bool m_answeredByHead = false;
};
