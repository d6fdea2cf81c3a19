#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

// One request for the update that follows `fromVersion`, with the redirects it takes.
// Reports with exactly one of its two signals; noNewVersionAvailable also stands for a
// check that failed, told apart by failure().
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
    // Why the check failed (an UpdateFailure name); empty when the server offers nothing.
    const QString& failure() const { return m_failure; }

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
    bool isComplete();
    void reportNothing();
    void reportFailure(const char* failure);

    QString m_fromVersion;
    QString m_version;
    QUrl m_url;
    QString m_sha1;
    QByteArray m_signature;
    QString m_failure;
    QNetworkReply* m_reply = nullptr;
    QByteArray m_body;
    int m_redirects = 0;
    bool m_tooLarge = false;
};

Q_DECLARE_METATYPE(UpdateChecker*)
