/*
 * Runs the separate updater process. It takes the single-instance lock and reads the restart
 * command after "--". It shows a busy dialog and installs the stored update sets on a pool thread.
 * Once the browser reports that it has exited, the sets are applied one after another. Each set is
 * checked for its SHA-1 and signature, unpacked, then copied over the program folder between
 * preinst and postinst scripts. Worker results come back to the GUI thread through queued signals.
 * Success clears the update state and restarts the browser. An error copies the backup folder
 * back, and if that fails the updater tells the user and exits with -1.
 */
#include "UpdaterApplication.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include "Quarn3Communicator.h"
#include "Version.h"
#include "common/Common.h"
#include "common/FileUtils.h"
#include "common/Process.h"
#include "singleinstance/LocalPeer.h"
#include "unzip/UnZip.h"

namespace {

const char Shell[] = "/bin/sh";
const char UpdaterId[] = "QuarnUpdater";

QString programVersion()
{
    return QString::fromLatin1(ProgramVersion);
}

}

UpdaterApplication::UpdaterApplication(int& argc, char** argv)
    : QApplication(argc, argv)
    , m_arguments(arguments())
{
    initialize();
}

UpdaterApplication::~UpdaterApplication() = default;

bool UpdaterApplication::isRunningElsewhere()
{
    // True when another process already holds the updater's lock.
    return LocalPeer(QString::fromLatin1(UpdaterId)).isHeldByOther();
}

void UpdaterApplication::initialize()
{
    m_currentVersion = programVersion();
    setApplicationName(QStringLiteral("quarn3updater"));
    QDir::setCurrent(applicationDirPath());
    // The work is deferred until the event loop runs, because exit() does nothing before the loop
    // has started.
    QTimer::singleShot(0, this, &UpdaterApplication::start);
}

void UpdaterApplication::start()
{
    m_lock = std::make_unique<LocalPeer>(QString::fromLatin1(UpdaterId));
    if (m_lock->isClient()) {
        // The updater that runs installs the same sets and restarts the browser.
        qInfo() << "Another updater is running: leaving it the update";
        exit(0);
        return;
    }
    // For arguments "updater -- /x/browser -a", the restart command is "/x/browser -a", and "/x"
    // becomes the install folder.
    const int separator = m_arguments.indexOf(QStringLiteral("--"));
    if (separator >= 0)
        m_restartCommand = m_arguments.mid(separator + 1);
    if (m_restartCommand.isEmpty() || m_restartCommand.first().isEmpty()) {
        // Without it neither the program folder nor the program to restart is known:
        // change nothing.
        qWarning() << "No program to restart after \"--\": nothing updated";
        exit(-1);
        return;
    }
    m_installDir = QFileInfo(m_restartCommand.first()).absoluteDir();
    qDebug() << "Install dir" << m_installDir.absolutePath();
    m_updatesDir = m_installDir.absolutePath() + QStringLiteral("/updates");

    m_dialog = std::make_unique<QProgressDialog>();
    m_dialog->setLabelText(QStringLiteral("Подождите, идет обновление Quarn"));
    // A 0..0 range makes the dialog an endless busy indicator.
    m_dialog->setRange(0, 0);
    m_dialog->setValue(0);
    m_dialog->setCancelButton(nullptr);
    m_dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowTitleHint);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    if (const QScreen* screen = m_dialog->screen())
        m_dialog->setMinimumWidth(screen->geometry().width() / 4);
    m_dialog->setWindowModality(Qt::ApplicationModal);

    // These signals are emitted from the pool thread. The queued connections run the slots in the
    // GUI thread, which owns the dialog.
    connect(this, &UpdaterApplication::updateFinished, this, &UpdaterApplication::updateFinishedSlot, Qt::QueuedConnection);
    connect(this, &UpdaterApplication::updateError, this, &UpdaterApplication::updateErrorSlot, Qt::QueuedConnection);
    // The work runs off the GUI thread so that the dialog keeps painting while files are copied.
    QThreadPool::globalInstance()->start([this] { update(); });
    m_dialog->show();
}

void UpdaterApplication::update()
{
    qDebug() << "UpdaterApplication::update()";
    m_updatesDir = m_installDir.absolutePath() + QStringLiteral("/updates");
    QDir::setCurrent(m_installDir.absolutePath());
    qDebug() << "Set current dir to" << m_installDir.absolutePath();
    // With no set for the running version there is nothing to install: clear up and restart.
    if (!hasUpdateFiles()) {
        qDebug() << "No files for update";
        removeUpdateFiles(m_currentVersion);
        emit updateFinished();
        return;
    }
    qDebug() << "Waiting for Quarn to exit";
    {
        // A local event loop delivers the communicator's signal on this pool thread and blocks
        // here until the browser has exited. No files change while it still runs.
        QEventLoop loop;
        Quarn3Communicator communicator;
        connect(&communicator, &Quarn3Communicator::quarn3Finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    upgrade();
}

void UpdaterApplication::upgrade()
{
    // Each successful step moves m_currentVersion to the set's own version, so the next pass looks
    // for that version's files. For example, a 1.0 set naming 1.1 leads on to the 1.1 set, and so
    // on until a version has no complete set.
    while (upgradeOne() == Step::Next)
        qDebug() << "next upgrade";
}

UpdaterApplication::Step UpdaterApplication::upgradeOne()
{
    const QString v = m_currentVersion;
    qDebug() << "Try update version" << v;
    const QString zip = setFile(Common::getUpdateFileName(v));
    const QString versionFile = setFile(Common::getUpdateVersionFileName(v));
    const QString sha1File = setFile(Common::getUpdateSha1FileName(v));
    const QString signatureFile = setFile(Common::getUpdateSignatureFileName(v));
    if (!hasUpdateFiles()) {
        qDebug() << "No files for update";
        removeUpdateFiles(v);
        emit updateFinished();
        return Step::Done;
    }
    // This discards the broken set, then sends updateError, which starts the restore from backup.
    const auto failed = [this, &v] {
        removeUpdateFiles(v);
        emit updateError();
        return Step::Failed;
    };

    QFile version(versionFile);
    if (!version.open(QIODevice::ReadOnly)) {
        qDebug() << "Unable to open" << versionFile;
        return failed();
    }
    const QString newVersion = QString::fromUtf8(version.readAll());
    version.close();
    // The version names the next set's files: it must stay a plain name.
    if (newVersion.isEmpty() || !Common::isSafeVersion(newVersion)) {
        qWarning() << "Incorrect new version";
        return failed();
    }

    const Common::Sha1Result digest = Common::getFileSha1(zip);
    if (!digest.ok) {
        qWarning() << digest.error;
        return failed();
    }
    QFile sha1(sha1File);
    if (!sha1.open(QIODevice::ReadOnly)) {
        qWarning() << "Unable to open" << sha1File;
        return failed();
    }
    // The stored text must equal, byte for byte, the lowercase hex that toHex produces.
    if (sha1.readAll() != digest.digest.toHex()) {
        qWarning() << "Incorrect sha1 hash";
        return failed();
    }
    sha1.close();
    QFile signature(signatureFile);
    if (!signature.open(QIODevice::ReadOnly)) {
        qWarning() << "Unable to open" << signatureFile;
        return failed();
    }
    // The signature is checked against the archive's digest, not against the file itself.
    const Common::SignatureCheckResult check = Common::verifySignature(signature.readAll(), digest);
    if (!check.ok) {
        qWarning() << check.error;
        return failed();
    }
    signature.close();

    const QString tmp = FileUtils::createTmpDir(m_updatesDir);
    if (tmp.isEmpty())
        return failed();
    qDebug() << "Temporary folder created:" << tmp;
    qDebug() << "decompressing archive...";
    UnZip unzip;
    if (unzip.openArchive(zip) != UnZip::Ok) {
        qWarning().noquote() << QStringLiteral("Unable to open zip archive ") << zip;
        unzip.closeArchive();
        return failed();
    }
    // ExtractPaths keeps the archive's folder layout inside tmp.
    if (unzip.extractAll(tmp, UnZip::ExtractPaths) != UnZip::Ok) {
        qWarning() << "Unable to decompress zip archive" << zip;
        unzip.closeArchive();
        return failed();
    }
    unzip.closeArchive();
    qDebug() << "Update files decompressed to" << tmp;

    const QStringList installers = QDir(tmp).entryList({QStringLiteral("*.msi"), QStringLiteral("*.exe")}, QDir::Files);
    qDebug() << installers;
    // Any installer whose digital signature fails stops the step before a single program file is
    // copied.
    for (const QString& installer : installers) {
        if (!Common::isDigitalSignatureValid(QDir(tmp).absoluteFilePath(installer))) {
            emit updateError();
            return Step::Failed;
        }
    }

    qDebug() << "Run preinst";
    // A missing script returns -2 and passes here unnoticed. A result of -1 is only logged and
    // does not stop the update.
    if (runScript(tmp, QStringLiteral("preinst.sh")) == -1)
        qDebug() << "Run preinst failed";
    qDebug().noquote() << QStringLiteral("(recursive copy ") << tmp << QStringLiteral(" to ") << QDir::currentPath()
                       << QStringLiteral(")");
    // This copies the unpacked tree over the install folder, which update() made the current
    // folder.
    if (!FileUtils::copyFolder(tmp, QDir::currentPath())) {
        qCritical() << "Update program files failed.";
        return failed();
    }
    qDebug() << "New quarn version is" << newVersion;
    // The version advances before postinst runs, so a postinst failure still leaves the new
    // version recorded in memory.
    m_currentVersion = newVersion;

    qDebug() << "Run postinst";
    const int result = runScript(tmp, QStringLiteral("postinst.sh"));
    // Unlike preinst, postinst must return 0. A missing postinst script (-2) also counts as
    // failure here.
    if (result != 0) {
        qDebug() << "Run postinst failed, exit code" << result;
        emit updateError();
        return Step::Failed;
    }
    qDebug() << "removeUpdateFiles";
    removeUpdateFiles(v);
    return Step::Next;
}

// The archive's scripts run with the shell, the program folder as their one argument.
int UpdaterApplication::runScript(const QString& folder, const QString& name) const
{
    const QString script = QDir::toNativeSeparators(folder + QLatin1Char('/') + name);
    // -2 keeps a missing script apart from whatever Process::StartAndWait returns.
    if (!QFileInfo(script).isFile()) {
        qWarning() << "Unable to start" << script << ": no such file";
        return -2;
    }
    // The script gets the program folder as its only argument, in native separators.
    return Process::StartAndWait(QString::fromLatin1(Shell), {script, QDir::toNativeSeparators(QDir::currentPath())},
                                 false);
}

QString UpdaterApplication::setFile(const QString& name) const
{
    return m_updatesDir + QLatin1Char('/') + name;
}

bool UpdaterApplication::hasUpdateFiles() const
{
    // A set counts only when all four files exist. A partly stored set is treated as no update at
    // all.
    const QString v = m_currentVersion;
    return QFileInfo::exists(setFile(Common::getUpdateFileName(v)))
        && QFileInfo::exists(setFile(Common::getUpdateVersionFileName(v)))
        && QFileInfo::exists(setFile(Common::getUpdateSha1FileName(v)))
        && QFileInfo::exists(setFile(Common::getUpdateSignatureFileName(v)));
}

void UpdaterApplication::removeUpdateFiles(const QString& version)
{
    QFile::remove(setFile(Common::getUpdateFileName(version)));
    QFile::remove(setFile(Common::getUpdateVersionFileName(version)));
    QFile::remove(setFile(Common::getUpdateSha1FileName(version)));
    QFile::remove(setFile(Common::getUpdateSignatureFileName(version)));
}

void UpdaterApplication::clearUpdateState()
{
    // This drops the whole updates folder, including sets for later versions, and the need-update
    // flag.
    Common::removeDir(m_updatesDir);
    Common::removeNeedUpdate();
}

void UpdaterApplication::updateFinishedSlot()
{
    clearUpdateState();
    restart();
}

void UpdaterApplication::restart()
{
    // start() has already checked that this entry exists and is not empty.
    const QString program = m_restartCommand.first();
    qDebug() << "Start" << program;
    // Linux passes the program's own path as argv[0]: the rest are its arguments.
    if (!QProcess::startDetached(program, m_restartCommand.mid(1))) {
        qWarning() << "Start" << program << "failed";
        tellUser(QStringLiteral("Не удалось запустить Quarn после обновления, запустите его вручную"));
        return;
    }
    exit(0);
}

// A critical message box, then the end with -1: the user is told when we cannot go on.
void UpdaterApplication::tellUser(const QString& text)
{
    qWarning().noquote() << "Told the user:" << text;
    if (m_dialog)
        m_dialog->close();
    QMessageBox::critical(nullptr, QStringLiteral("Quarn"), text, QMessageBox::Ok);
    exit(-1);
}

void UpdaterApplication::updateErrorSlot()
{
    // The backup copy also runs on a pool thread, with its result sent back through the queued
    // restore signals.
    m_dialog->setLabelText(QStringLiteral("Обновление произошло с ошибкой, производится восстановление резервной копии"));
    connect(this, &UpdaterApplication::restoreFinished, this, &UpdaterApplication::restoreFinishedSlot, Qt::QueuedConnection);
    connect(this, &UpdaterApplication::restoreError, this, &UpdaterApplication::restoreErrorSlot, Qt::QueuedConnection);
    QThreadPool::globalInstance()->start([this] { restoreFromBackup(); });
}

void UpdaterApplication::restoreFromBackup()
{
    qDebug() << "restore from backup";
    clearUpdateState();
    // The name "backup_<version>" uses the version the updater was built with. It is looked for in
    // the install folder, which update() made the current folder.
    const QString backup = QDir::current().absoluteFilePath(QStringLiteral("backup_") + programVersion());
    if (!QFileInfo(backup).isDir()) {
        emit restoreError();
        return;
    }
    if (!FileUtils::copyFolder(backup, QDir::currentPath())) {
        emit restoreError();
        return;
    }
    emit restoreFinished();
}

void UpdaterApplication::restoreFinishedSlot()
{
    // A successful restore ends like a finished update: the state is cleared and the browser
    // restarted.
    updateFinishedSlot();
}

void UpdaterApplication::restoreErrorSlot()
{
    tellUser(QStringLiteral("Восстановление резервной копии невозможно, переустановите Quarn"));
}
