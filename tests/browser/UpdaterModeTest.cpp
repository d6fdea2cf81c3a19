// The updater mode run as a real process from the backup copy of quarn3 in a temporary
// program folder: update sets made with python3's zipfile, signed with the openssl tool.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "TestFiles.h"
#include "Quarn3Communicator.h"
#include "UpdateFixtures.h"
#include "common/Common.h"
#include "singleinstance/LocalPeer.h"

namespace {

// Records its arguments, one a line: it stands for the browser that the updater restarts.
const char FakeBrowser[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QUARN_TEST_RECORD.tmp\" && mv \"$QUARN_TEST_RECORD.tmp\" \"$QUARN_TEST_RECORD\"\n";

using UpdateFixtures::ZipEntry;

// Builds one update set tagged with `mark`: data/file.txt holds the mark itself, and each script
// appends the mark to a log in the folder passed as $1 (postinst also writes $1). The tests expect
// $1 to be the program folder, so the logs show which sets ran and in what order.
QList<ZipEntry> setFiles(const QByteArray& mark)
{
    // The order is relied on: index 1 is preinst and index 2 is postinst, and the tests replace or
    // remove those by position.
    return {{QStringLiteral("data/file.txt"), mark},
            {QStringLiteral("preinst.sh"), "echo " + mark + " >> \"$1/preinst.log\"\n"},
            {QStringLiteral("postinst.sh"), "echo " + mark + " \"$1\" >> \"$1/postinst.log\"\n"}};
}

}

class UpdaterModeTest : public QObject
{
    Q_OBJECT
public:
    // Takes the environment only so QUARN_GUI_TEST_MAIN can pass it in. By then HOME and the XDG
    // folders already point into the temporary home, so settings() lands there.
    explicit UpdaterModeTest(const GuiTestEnvironment&) {}

private slots:
    // The two key pairs are made once for every test: m_key's public half goes into settings for
    // each test, and m_otherKey signs sets that must fail verification. The second pair gets its
    // own subfolder so its files stay apart from the first pair's.
    void initTestCase()
    {
        QVERIFY(m_keys.isValid());
        m_key = UpdateFixtures::makeKeyPair(m_keys.path());
        QDir(m_keys.path()).mkdir(QStringLiteral("other"));
        m_otherKey = UpdateFixtures::makeKeyPair(m_keys.path() + QStringLiteral("/other"));
        QVERIFY(!m_key.publicKeyPem.isEmpty());
    }

    // Runs before every test and every data row. A new temporary folder drops the previous test's
    // files, and the settings are cleared and then refilled so that needUpdate is set and m_key is
    // the trusted key.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_prog = m_dir->filePath(QStringLiteral("prog"));
        m_restart = m_prog + QStringLiteral("/restart.sh");
        // Executable so the updater can run it as the restart command that follows "--".
        writeFile(QStringLiteral("restart.sh"), FakeBrowser, true);
        // The live file and its backup both read "old", so reading data/file.txt tells an applied
        // set apart from an untouched or restored install.
        writeFile(QStringLiteral("data/file.txt"), "old", false);
        writeFile(QStringLiteral("backup_3.2.4.3/data/file.txt"), "old", false);
        m_updater = m_prog + QStringLiteral("/backup_3.2.4.3/quarn3");
        QVERIFY(QFile::copy(QString::fromUtf8(QUARN3_PROGRAM), m_updater));
        m_record = m_dir->filePath(QStringLiteral("restart-arguments.txt"));
        // The updater inherits this and so does the restart script it starts. The script writes to
        // a .tmp file and renames it, so expectRestartedAndCleared never reads a half-written
        // record.
        qputenv("QUARN_TEST_RECORD", QFile::encodeName(m_record));
        settings().clear();
        UpdateFixtures::setSetting(Common::updatePublicKeyKey(), QString::fromUtf8(m_key.publicKeyPem));
        UpdateFixtures::setSetting(Common::needUpdateKey(), true);
    }

    void twoStoredSetsAreAppliedInOrder()
    {
        addSet(QStringLiteral("3.2.4.3"), QStringLiteral("3.3.0"), setFiles("A"));
        addSet(QStringLiteral("3.3.0"), QStringLiteral("3.4.0"), setFiles("B"));
        const QByteArray log = runUpdater();
        QCOMPARE(readFile(QStringLiteral("data/file.txt")), QByteArray("B"));
        QCOMPARE(readFile(QStringLiteral("preinst.log")), QByteArray("A\nB\n"));
        QCOMPARE(readFile(QStringLiteral("postinst.log")), "A " + m_prog.toUtf8() + "\nB " + m_prog.toUtf8() + "\n");
        QVERIFY(log.contains("New quarn version is \"3.4.0\""));
        QVERIFY(log.contains("No files for update"));
        QVERIFY(!log.contains("restore from backup"));
        expectRestartedAndCleared();
    }

    // With no set stored, the updater must not wait for a browser to exit and must leave
    // data/file.txt alone. It must still restart the browser and clear needUpdate.
    void withNoStoredSetTheBrowserRestartsAtOnce()
    {
        const QByteArray log = runUpdater();
        QVERIFY(log.contains("No files for update"));
        QVERIFY(!log.contains("Waiting for Quarn to exit"));
        QCOMPARE(readFile(QStringLiteral("data/file.txt")), QByteArray("old"));
        expectRestartedAndCleared();
    }

    // Each row names a way to spoil a set (`kind`) and a text the updater's log must contain. For
    // "upper", the stored hash is upper-cased after the set is made, and the updater is expected
    // to reject that text.
    void failedSetRestoresTheBackup_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("postinst fails") << "postinst" << "Run postinst failed, exit code 1";
        QTest::newRow("no postinst") << "nopostinst" << "Run postinst failed, exit code -2";
        QTest::newRow("upper-case sha1") << "upper" << "Incorrect sha1 hash";
        QTest::newRow("signed by another key") << "foreign" << "Verifi signature error";
        QTest::newRow("entry leaving the folder") << "traversal" << "Unable to decompress zip archive";
        QTest::newRow("unsigned installer") << "installer" << "file signature";
        QTest::newRow("version leaving the folder") << "badversion" << "Incorrect new version";
    }

    // Builds a set from setFiles("A"), changed according to `kind`. The log must then name the
    // failure and report a restore, file.txt must still read "old", nothing may be written outside
    // the program folder, and the browser must still restart with needUpdate cleared.
    void failedSetRestoresTheBackup()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QList<ZipEntry> files = setFiles("A");
        // files[2] is postinst.
        if (kind == QLatin1String("postinst"))
            files[2].content = "exit 1\n";
        if (kind == QLatin1String("nopostinst"))
            files.removeAt(2);
        if (kind == QLatin1String("traversal"))
            files << ZipEntry{QStringLiteral("../escaped.txt"), "out"};
        if (kind == QLatin1String("installer"))
            files << ZipEntry{QStringLiteral("setup.exe"), "unsigned installer"};
        addSet(QStringLiteral("3.2.4.3"), kind == QLatin1String("badversion") ? QStringLiteral("../x") : QStringLiteral("3.3.0"),
               files);
        // The hash and signature files are rewritten after addSet, so the zip stays the same and
        // only the check under test fails.
        if (kind == QLatin1String("upper"))
            writeFile(QStringLiteral("updates/update_3.2.4.3.sha1"), readFile(QStringLiteral("updates/update_3.2.4.3.sha1")).toUpper(), false);
        // A valid signature over the same zip, but made with the key the settings do not hold.
        if (kind == QLatin1String("foreign"))
            writeFile(QStringLiteral("updates/update_3.2.4.3.signature"),
                      UpdateFixtures::sign(m_otherKey.privateKeyPath, m_prog + QStringLiteral("/updates/update_3.2.4.3.zip")), false);

        const QByteArray log = runUpdater();
        QVERIFY2(log.contains(message.toUtf8()), log.constData());
        QVERIFY(log.contains("restore from backup"));
        QCOMPARE(readFile(QStringLiteral("data/file.txt")), QByteArray("old"));
        // "../escaped.txt" taken relative to prog would land here, in m_dir.
        QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("escaped.txt"))));
        // An unsigned installer must stop the set before preinst runs, so there may be no
        // preinst.log.
        if (kind == QLatin1String("installer"))
            QVERIFY(!QFileInfo::exists(m_prog + QStringLiteral("/preinst.log")));
        expectRestartedAndCleared();
    }

    // A LocalPeer named "Quarn" holds the single-instance identity the way a running browser
    // would. check() must not emit quarn3Finished while that identity is held. Once the peer is
    // destroyed, it must emit exactly once within five seconds, passing the communicator itself.
    void communicatorWaitsWhileABrowserRuns()
    {
        auto browser = std::make_unique<LocalPeer>(QStringLiteral("Quarn"));
        QVERIFY(!browser->isClient());
        Quarn3Communicator communicator;
        QSignalSpy finished(&communicator, &Quarn3Communicator::quarn3Finished);
        communicator.check();
        QCOMPARE(finished.count(), 0);
        // The probe took nothing: the browser still holds its identity.
        QVERIFY(!browser->isClient());
        browser.reset();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QCOMPARE(finished.at(0).at(0).value<Quarn3Communicator*>(), &communicator);
    }

    // Run without "--" and a restart command, the updater must exit with 255, which is how a
    // return of -1 shows on POSIX. The set, data/file.txt and the needUpdate flag must all stay as
    // they were.
    void withoutARestartCommandNothingChanges()
    {
        addSet(QStringLiteral("3.2.4.3"), QStringLiteral("3.3.0"), setFiles("A"));
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(m_updater, {QStringLiteral("--update")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 255);   // -1
        QVERIFY(process.readAll().contains("No program to restart"));
        QCOMPARE(readFile(QStringLiteral("data/file.txt")), QByteArray("old"));
        QVERIFY(QFileInfo::exists(m_prog + QStringLiteral("/updates/update_3.2.4.3.zip")));
        QVERIFY(settings().contains(Common::needUpdateKey()));
    }

    // A second start while an update installs leaves it to the running updater: the
    // scripts run once, and the browser start that came meanwhile makes no backup copy.
    void oneUpdaterAtATime()
    {
        // Handshake files in m_dir: the changed preinst touches `started` and then loops until
        // `go` exists. This holds the first updater mid-install while a second updater and a
        // browser start are tried.
        const QString started = m_dir->filePath(QStringLiteral("preinst-started"));
        const QString go = m_dir->filePath(QStringLiteral("preinst-go"));
        QList<ZipEntry> files = setFiles("A");
        files[1].content = "echo A >> \"$1/preinst.log\"\ntouch '" + started.toUtf8() + "'\nwhile [ ! -e '" + go.toUtf8()
            + "' ]; do sleep 0.1; done\n";
        addSet(QStringLiteral("3.2.4.3"), QStringLiteral("3.3.0"), files);

        QProcess first;
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(m_updater, {QStringLiteral("--update"), QStringLiteral("--"), m_restart, QStringLiteral("--show")});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 20000);

        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(m_updater, {QStringLiteral("--update"), QStringLiteral("--"), m_restart, QStringLiteral("--show")});
        // The second updater must exit 0 at once, leaving the install to the first one.
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAll().contains("Another updater is running"));

        QProcess browser;
        browser.setProcessChannelMode(QProcess::MergedChannels);
        // The copied program started with no arguments acts as a browser start, and it must also
        // exit 0 with its message.
        browser.start(m_prog + QStringLiteral("/backup_3.2.4.3/quarn3"), QStringList());
        QVERIFY(browser.waitForFinished(20000));
        QCOMPARE(browser.exitCode(), 0);
        QVERIFY(browser.readAll().contains("An update is being installed"));

        // Relative to prog, "../preinst-go" is m_dir's preinst-go, the `go` path the script waits
        // for.
        writeFile(QStringLiteral("../preinst-go"), "", false);
        QVERIFY(first.waitForFinished(30000));
        // Stored by hand because expectRestartedAndCleared checks m_exitCode, which is normally
        // set by runUpdater.
        m_exitCode = first.exitCode();
        // A single "A" line shows the scripts ran only once.
        QCOMPARE(readFile(QStringLiteral("preinst.log")), QByteArray("A\n"));
        QCOMPARE(readFile(QStringLiteral("data/file.txt")), QByteArray("A"));
        expectRestartedAndCleared();
    }

    // The user learns that the program did not come back, instead of a silent end.
    void failedRestartIsReportedToTheUser()
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The restart command names a file that does not exist.
        process.start(m_updater, {QStringLiteral("--update"), QStringLiteral("--"), m_prog + QStringLiteral("/missing")});
        QByteArray log;
        // readAll returns only what arrived since its last call, so each retry adds to `log` until
        // the message appears or 20 s pass.
        QTRY_VERIFY_WITH_TIMEOUT((log += process.readAll()).contains("Told the user"), 20000);
        QVERIFY(log.contains("failed"));
        // The message box waits for the user.
        QCOMPARE(process.state(), QProcess::Running);
        // The box never closes by itself, so the process is killed.
        process.kill();
        process.waitForFinished();
    }

private:
    // Passes "--show" after the restart command; the fake browser should record that argument. A
    // run longer than 30 s is killed, and an abnormal exit stores -100 so that
    // expectRestartedAndCleared fails. Returns the merged output, which is also echoed to the test
    // log.
    QByteArray runUpdater()
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(m_updater, {QStringLiteral("--update"), QStringLiteral("--"), m_restart, QStringLiteral("--show")});
        if (!process.waitForFinished(30000))
            process.kill();
        const QByteArray log = process.readAll();
        qInfo().noquote() << log;
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            qWarning() << "updater ended with" << process.exitCode();
        m_exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -100;
        return log;
    }

    // The restarted script may finish after the updater does, hence the 10 s wait for the record.
    // The record must be exactly "--show\n", the updates folder must be gone, and needUpdate must
    // be removed.
    void expectRestartedAndCleared()
    {
        QCOMPARE(m_exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 10000);
        QCOMPARE(readFile(m_record), QByteArray("--show\n"));
        QVERIFY(!QFileInfo::exists(m_prog + QStringLiteral("/updates")));
        QVERIFY(!settings().contains(Common::needUpdateKey()));
    }

    // Writes the four files of a set keyed by `from`: the zip, a .version file holding `to`, the
    // zip's sha1, and a signature made with m_key.
    void addSet(const QString& from, const QString& to, const QList<ZipEntry>& files)
    {
        const QString base = m_prog + QStringLiteral("/updates/update_") + from;
        QDir().mkpath(m_prog + QStringLiteral("/updates"));
        QVERIFY(UpdateFixtures::makeZip(base + QStringLiteral(".zip"), files));
        writeFile(QStringLiteral("updates/update_") + from + QStringLiteral(".version"), to.toUtf8(), false);
        writeFile(QStringLiteral("updates/update_") + from + QStringLiteral(".sha1"),
                  UpdateFixtures::sha1sum(base + QStringLiteral(".zip")), false);
        writeFile(QStringLiteral("updates/update_") + from + QStringLiteral(".signature"),
                  UpdateFixtures::sign(m_key.privateKeyPath, base + QStringLiteral(".zip")), false);
    }

    // Opens the store by explicit names in native user scope. Under the XDG_CONFIG_HOME set by
    // GuiTestEnvironment, it resolves inside the temporary home.
    static QSettings settings()
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"), QStringLiteral("Quarn3"));
    }

    // QDir::filePath leaves an absolute path unchanged, so this reads a path under prog or an
    // absolute one such as m_record.
    QByteArray readFile(const QString& relativeOrAbsolute) const
    {
        return readWholeFile(QDir(m_prog).filePath(relativeOrAbsolute));
    }

    // Takes only paths relative to prog; "../" reaches m_dir.
    void writeFile(const QString& relative, const QByteArray& content, bool executable)
    {
        QVERIFY(writeWholeFile(m_prog + QLatin1Char('/') + relative, content, executable));
    }

    // Lives as long as the test object, so the key files last across tests, while m_dir is
    // replaced in each init.
    QTemporaryDir m_keys;
    UpdateFixtures::KeyPair m_key;
    UpdateFixtures::KeyPair m_otherKey;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prog;
    QString m_restart;
    QString m_updater;
    QString m_record;
    // -100 means no normal exit has been recorded.
    int m_exitCode = -100;
};

QUARN_GUI_TEST_MAIN(UpdaterModeTest)
#include "UpdaterModeTest.moc"
