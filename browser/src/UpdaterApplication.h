#pragma once

#include <memory>

#include <QApplication>
#include <QDir>
#include <QStringList>

class LocalPeer;
class QProgressDialog;

// The updater mode: run from the backup copy with "--update", "--" and the command that
// starts the browser again. Waits for the browser to end, installs the stored update sets
// one after another over the program folder, restores the backup when one fails, and
// restarts the browser.
class UpdaterApplication : public QApplication
{
    Q_OBJECT
public:
    UpdaterApplication(int& argc, char** argv);
    ~UpdaterApplication() override;

    // True when another process runs the updater mode now.
    static bool isRunningElsewhere();

signals:
    void updateFinished();
    void updateError();
    void restoreFinished();
    void restoreError();

public slots:
    void start();
    void upgrade();
    void updateFinishedSlot();
    void updateErrorSlot();
    void restoreFinishedSlot();
    void restoreErrorSlot();

private:
    enum class Step { Next, Done, Failed };

    void initialize();
    void update();
    Step upgradeOne();
    void restoreFromBackup();
    void removeUpdateFiles(const QString& version);
    void clearUpdateState();
    bool hasUpdateFiles() const;
    QString setFile(const QString& name) const;
    int runScript(const QString& folder, const QString& name) const;
    void restart();
    void tellUser(const QString& text);

    QString m_currentVersion;
    QStringList m_arguments;
    QString m_updatesDir;
    QStringList m_restartCommand;
    QDir m_installDir;
    std::unique_ptr<QProgressDialog> m_dialog;
    // Held while this updater runs: one install at a time.
    std::unique_ptr<LocalPeer> m_lock;
};
