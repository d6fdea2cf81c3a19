#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

class QNetworkReply;
class UpdateChecker;

// One download of an update archive into a temporary file "Quarn.<seconds>" in the current
// folder. Reports with exactly one of its two signals; the file goes with the object.
class UpdateDownloader : public QObject
{
    Q_OBJECT
public:
    // Opens the temporary file and starts the download at once.
    UpdateDownloader(const UpdateChecker* checker, QObject* parent);
    ~UpdateDownloader() override;

    const QString& fromVersion() const { return m_fromVersion; }
    const QString& toVersion() const { return m_toVersion; }
    const QString& sha1() const { return m_sha1; }
    const QByteArray& signature() const { return m_signature; }
    QString fileName() const { return m_file.fileName(); }

signals:
    void updateDownloaded(UpdateDownloader* downloader);
    void updateDownloadFailed(UpdateDownloader* downloader);

private slots:
    void replyReadyReadSlot();
    void replyFinishedSlot();

private:
    bool openTemporaryFile();
    void get(const QUrl& url);
    void fail();

    QFile m_file;
    QString m_fromVersion;
    QString m_toVersion;
    QString m_sha1;
    QByteArray m_signature;
    QNetworkReply* m_reply = nullptr;
    int m_redirects = 0;
    bool m_failed = false;
};

Q_DECLARE_METATYPE(UpdateDownloader*)
