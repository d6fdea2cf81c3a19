#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class QTimer;
class UpdateChecker;
class UpdateDownloader;

// Why an update walk failed, as the page is told: wire names the page turns into its text.
namespace UpdateFailure {
constexpr char Check[] = "check";         // the update server could not be asked
constexpr char Offer[] = "offer";         // its description of the update is incomplete or bad
constexpr char Download[] = "download";   // the archive could not be downloaded
constexpr char Sha1[] = "sha1";           // the archive's SHA-1 differs from the description's
constexpr char Signature[] = "signature"; // the archive is unsigned or its signature does not verify
constexpr char Store[] = "store";         // the update set or the backup copy could not be written
}

// Walks the chain of updates that follow the program version: checks, downloads and
// verifies each archive, stores it as an update set in "updates" under the program folder
// (the current folder), and makes the backup copy that installs the sets. Lives in the
// update thread.
class UpdateManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int CheckIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr int FirstCheckDelayMs = 60 * 1000;

    explicit UpdateManager(QObject* parent = nullptr);

    // Makes the backup folder "backup_<version>" in `appDir`: the program files, its shared
    // libraries and its "plugins" folder.
    static bool prepUpdate(const QString& appDir);

signals:
    // Each walk ends with exactly one of these three.
    void updateAvailable(const QString& version);
    void updateUnvailable();
    // Nothing is prepared and the walk failed; `reason` is an UpdateFailure name.
    void updateFailed(const QString& reason);

public slots:
    void checkOnce();
    void newVersionAvailableSlot(UpdateChecker* checker);
    void noNewVersionAvailableSlot(UpdateChecker* checker);
    void updateDownloadedSlot(UpdateDownloader* downloader);

private:
    void checkNext();
    void chainTo(const QString& version);
    // `failure` is empty when the server simply offers nothing more.
    void endWalk(const QString& failure = QString());

    QString m_chainVersion;
    QTimer* m_timer;
    QTimer* m_firstCheck;
    // Every version the chain has stood on: an offer of one of them would walk in a circle.
    QSet<QString> m_walked;
    bool m_walking = false;
};
