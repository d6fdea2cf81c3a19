#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

// One request for the update that follows `fromVersion`, with the redirects it takes.
// Reports with exactly one of its two signals.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // Sends the request at once.
    UpdateChecker(const QString& fromVersion, QObject* parent);

    const QString& fromVersion() const { return m_fromVersion; }
    const QString& version() const { return m_version; }
    const QUrl& url() const { return m_url; }
    const QString& sha1() const { return m_sha1; }
    const QByteArray& signature() const { return m_signature; }

signals:
    void newVersionAvailable(UpdateChecker* checker);
    void noNewVersionAvailable(UpdateChecker* checker);

private slots:
    void replyReadyReadSlot();
    void replyFinishedSlot();

private:
    void get(const QUrl& url);
    void takeBody(QNetworkReply* reply);
    void parseXml(const QByteArray& body);
    bool isComplete() const;
    void reportNothing();

    QString m_fromVersion;
    QString m_version;
    QUrl m_url;
    QString m_sha1;
    QByteArray m_signature;
    QNetworkReply* m_reply = nullptr;
    QByteArray m_body;
    int m_redirects = 0;
    bool m_tooLarge = false;
};

Q_DECLARE_METATYPE(UpdateChecker*)
