#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class QTimer;
class UpdateChecker;
class UpdateDownloader;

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
    void updateAvailable(const QString& version);
    void updateUnvailable();

public slots:
    void checkOnce();
    void newVersionAvailableSlot(UpdateChecker* checker);
    void noNewVersionAvailableSlot(UpdateChecker* checker);
    void updateDownloadedSlot(UpdateDownloader* downloader);

private:
    void checkNext();
    void chainTo(const QString& version);
    void endWalk();

    QString m_chainVersion;
    QTimer* m_timer;
    QTimer* m_firstCheck;
    // Every version the chain has stood on: an offer of one of them would walk in a circle.
    QSet<QString> m_walked;
    bool m_walking = false;
};
