// The three paths of quarn3's main, run as real processes from a copy of the program in a
// temporary program folder (the program finds its backup copy beside itself).
#include <csignal>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "../support/Sanitizers.h"
#include "GuiTestEnvironment.h"
#include "TestFiles.h"
#include "WindowManager.h"
#include "appsettings/AppSettings.h"
#include "singleinstance/LocalPeer.h"

namespace {

// Records its arguments, one a line, then ends.
const char FakeBackup[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QUARN_TEST_RECORD.tmp\" && mv \"$QUARN_TEST_RECORD.tmp\" \"$QUARN_TEST_RECORD\"\n";

// How long a started program may take to reach what a test waits for: it loads QtWebKit
// and a page, which takes seconds on a loaded machine and several times more under the
// address sanitizer. Only a hang reaches it.
constexpr int ProgramDeadline = 60000;

const char StayingPage[] = "<html><body>staying</body></html>";
const char ClosingPage[] = "<html><body><script>setTimeout(function() { window.close(); }, 0);</script></body></html>";
// Asks for the prepared update once the program has started.
const char UpdatePage[] = "<html><body><script>setTimeout(function() { QuarnBrowser.update(); }, 0);</script></body></html>";
// Starts the engine through the real plug-in (a page in the program's folder may), then
// with "#alert" opens a dialog and stays in it.
const char EnginePage[] = R"(<html><head><object type="application/x-quarn" id="quarn3" width="0" height="0"></object>
</head><body><script>
document.getElementById("quarn3").getTamskenInfo(function(info) {
    console.log("engine address " + info.address);
    if (location.hash === "#alert")
        setTimeout(function() { alert("Quarn"); console.log("alert closed"); }, 0);
});
</script></body></html>)";
// The engine's settings: no hub to reach, ports of the system's choice.
const char EngineSettings[] = R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<Tamsken>
	<Settings>
		<HubHost type="string">127.0.0.1</HubHost>
		<HubPort type="int">1</HubPort>
		<ConnectionMode type="string">passive</ConnectionMode>
		<TCPPort type="int">0</TCPPort>
		<UDPPort type="int">0</UDPPort>
		<HTTPPort type="int">0</HTTPPort>
	</Settings>
</Tamsken>
)";

}

class MainTest : public QObject
{
    Q_OBJECT
public:
    explicit MainTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_program = m_dir->filePath(QStringLiteral("quarn3"));
        QVERIFY(QFile::copy(QString::fromUtf8(QUARN3_PROGRAM), m_program));
        m_record = m_dir->filePath(QStringLiteral("backup-arguments.txt"));
        qputenv("QUARN_TEST_RECORD", QFile::encodeName(m_record));
        writeFile(QStringLiteral("staying.html"), StayingPage);
        writeFile(QStringLiteral("closing.html"), ClosingPage);
        writeFile(QStringLiteral("update.html"), UpdatePage);
        writeFile(QStringLiteral("engine.html"), EnginePage);
        AppSettings::open()->clear();
    }

    void cleanup()
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        m_processes.clear();
        m_stderr.clear();
    }

    void updateArgumentRunsTheUpdaterModeEvenWhenAnUpdateIsPending()
    {
        installFakeBackup();
        setNeedUpdate();
        QProcess* p = start({QStringLiteral("--update")});
        QVERIFY(waitForEnd(p));
        // Without "--" and a program to restart, the updater changes nothing and ends with -1.
        QCOMPARE(p->exitCode(), 255);
        QVERIFY(stderrOf(p).contains("No program to restart"));
        QVERIFY(!stderrOf(p).contains("Quarn3mainWindow"));
        QVERIFY(!QFile::exists(m_record));
        QVERIFY(AppSettings::open()->contains(QStringLiteral("needUpdate")));
    }

    void pendingUpdateHandsOverToTheBackupCopy()
    {
        installFakeBackup();
        setNeedUpdate();
        const QString magnet = QStringLiteral("magnet:?xt=urn:tree:tiger:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        QProcess* p = start({magnet});
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(!stderrOf(p).contains("Quarn3mainWindow"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), ProgramDeadline);
        QCOMPARE(readLines(m_record),
                 (QStringList{QStringLiteral("--update"), QStringLiteral("--"), m_program, m_program, magnet}));
        QVERIFY(AppSettings::open()->contains(QStringLiteral("needUpdate")));
    }

    void failedHandOverClearsThePendingUpdateAndStartsTheBrowser()
    {
        setNeedUpdate();
        // A file in the backup folder's place: the backup copy cannot be made.
        writeFile(QStringLiteral("backup_3.2.4.3"), "not a folder");
        QProcess* p = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("staying.html"))});
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(p).contains("Web page loaded"), ProgramDeadline);
        QVERIFY(stderrOf(p).contains("Backup copy is missing"));
        QVERIFY(!AppSettings::open()->contains(QStringLiteral("needUpdate")));
    }

    void secondInstanceHandsItsArgumentsToTheFirstAndEnds()
    {
        QProcess* first = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("staying.html"))});
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(first).contains("Web page loaded"), ProgramDeadline);

        QProcess* second = start({QStringLiteral("magnet:?xt=1"), QStringLiteral("magnet:?xt=2")});
        QVERIFY(waitForEnd(second));
        // Handing the links over is a success for whoever started it (xdg-open, a browser).
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(stderrOf(second).contains("Already runned"));
        QVERIFY(!stderrOf(second).contains("Quarn3mainWindow"));
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(first).contains("Command line params: \"magnet:?xt=1 magnet:?xt=2\""),
                                 ProgramDeadline);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // The desktop menu's entry starts the program without arguments: while it runs hidden
    // in the tray, that start shows its window.
    void startWithoutArgumentsShowsTheWindowHiddenToTheTray()
    {
        QProcess* first = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("staying.html"))});
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(first).contains("Web page loaded"), ProgramDeadline);
        QTRY_COMPARE_WITH_TIMEOUT(WindowManager::shownWindows(first->processId()), 1, ProgramDeadline);
        const WindowManager::SystemTray tray;
        QVERIFY(tray.isHeld());
        closeWindow(first);
        QTRY_COMPARE_WITH_TIMEOUT(WindowManager::shownWindows(first->processId()), 0, ProgramDeadline);

        QProcess* menu = start({});
        QVERIFY(waitForEnd(menu));
        QCOMPARE(menu->exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(WindowManager::shownWindows(first->processId()), 1, ProgramDeadline);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A first instance that holds the lock but never takes the message (this test process
    // answers nothing while it waits): the link did not arrive, and the exit status says so.
    void secondInstanceWhoseMessageIsNotTakenFails()
    {
        LocalPeer first(QStringLiteral("Quarn"));
        QVERIFY(!first.isClient());
        QProcess* second = start({QStringLiteral("magnet:?xt=1")});
        QVERIFY(waitForEnd(second));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        QVERIFY(stderrOf(second).contains("The running instance did not take the message"));
    }

    void browserQuitsCleanlyWhenThePageClosesItsWindow()
    {
        QProcess* p = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("closing.html"))});
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(stderrOf(p).contains("Quarn3Application::~Quarn3Application()"));
    }

    // Without a system tray (GNOME's default; Xvfb has none) there is no other way out.
    void closingTheWindowWithoutATrayQuits()
    {
        QProcess* p = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("staying.html"))});
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(p).contains("Web page loaded"), ProgramDeadline);
        closeWindow(p);
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(stderrOf(p).contains("Quarn3Application::~Quarn3Application()"));
    }

    // Registering the magnet-link handler runs xdg-mime beside the window; one that hangs
    // is abandoned when the program quits, and the registration goes no further.
    void quittingDoesNotWaitForAHangingXdgMime()
    {
        const QString log = m_dir->filePath(QStringLiteral("xdg-mime.log"));
        const QString stub = writeFile(QStringLiteral("bin/xdg-mime"),
                                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$QUARN_TEST_XDG_MIME_LOG\"\nexec sleep 600\n");
        QFile::setPermissions(stub, QFile::permissions(stub) | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_dir->filePath(QStringLiteral("bin"))) + ':' + path);
        qputenv("QUARN_TEST_XDG_MIME_LOG", QFile::encodeName(log));
        QProcess* p = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("staying.html"))});
        qputenv("PATH", path);
        qunsetenv("QUARN_TEST_XDG_MIME_LOG");
        QTRY_VERIFY_WITH_TIMEOUT(readWholeFile(log).contains("query default x-scheme-handler/magnet"), ProgramDeadline);

        closeWindow(p);
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(stderrOf(p).contains("abandoned"));
        // The query was never let finish, and nothing ran after it.
        QCOMPARE(readLines(log), QStringList{QStringLiteral("query default x-scheme-handler/magnet")});
    }

    // A log-out, a shutdown, a service manager's stop, Ctrl+C and a closed terminal end the
    // program as "Выход" does, a dialog open or not: the engine stops and saves its lists
    // (the sources cache only then).
    void endSignalsQuitWithACleanEngineStop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("SIGTERM") << SIGTERM << false;
        QTest::newRow("SIGINT") << SIGINT << false;
        QTest::newRow("SIGHUP") << SIGHUP << false;
        QTest::newRow("SIGTERM with a dialog open") << SIGTERM << true;
        QTest::newRow("SIGINT with a dialog open") << SIGINT << true;
    }

    void endSignalsQuitWithACleanEngineStop()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, dialogOpen);
#if QUARN_ADDRESS_SANITIZER
        // QtWebKit opens plug-ins with RTLD_DEEPBIND, which the sanitizer's runtime refuses:
        // no engine would start to stop.
        QSKIP("the engine plug-in cannot be loaded under the address sanitizer");
#endif
        const QDir plugins(QStringLiteral(QUARN_BINARY_DIR "/browser/plugins"));
        if (plugins.entryList({QStringLiteral("*.so")}, QDir::Files).isEmpty())
            QSKIP("the engine plug-in is not built");
        const QString engineFolder = m_env.dataHome() + QStringLiteral("/tamsken/");
        QVERIFY(QDir(engineFolder).removeRecursively());
        QVERIFY(writeWholeFile(engineFolder + QStringLiteral("conf.xml"), EngineSettings));

        qputenv("QTWEBKIT_PLUGIN_PATH", plugins.absolutePath().toLocal8Bit());
        const QString page = QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("engine.html"))).toString() +
                             (dialogOpen ? QStringLiteral("#alert") : QString());
        QProcess* p = start({QStringLiteral("--location"), page});
        qunsetenv("QTWEBKIT_PLUGIN_PATH");
        QTRY_VERIFY2_WITH_TIMEOUT(stderrOf(p).contains("\"engine address http"), stderrOf(p).right(3000).constData(),
                                  ProgramDeadline);
        if (dialogOpen) {
            // The window and the dialog over it.
            QTRY_VERIFY2_WITH_TIMEOUT(WindowManager::shownWindows(p->processId()) == 2,
                                      stderrOf(p).right(3000).constData(), ProgramDeadline);
        }
        QVERIFY(!QFile::exists(engineFolder + QStringLiteral("sources_cache.xml")));

        ::kill(static_cast<pid_t>(p->processId()), signalNumber);
        QVERIFY(waitForEnd(p));
        QVERIFY2(p->exitStatus() == QProcess::NormalExit, stderrOf(p).right(3000).constData());
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(stderrOf(p).contains("Quitting on SIG"));
        QVERIFY(QFile::exists(engineFolder + QStringLiteral("sources_cache.xml")));
    }

    void pageAsksForTheUpdate_data()
    {
        QTest::addColumn<bool>("backupPresent");
        QTest::newRow("restarts through the backup copy") << true;
        QTest::newRow("keeps running without one") << false;
    }

    void pageAsksForTheUpdate()
    {
        QFETCH(bool, backupPresent);
        if (backupPresent)
            installFakeBackup();
        else
            writeFile(QStringLiteral("backup_3.2.4.3"), "not a folder");   // no backup copy can be made
        QProcess* p = start({QStringLiteral("--location"), m_dir->filePath(QStringLiteral("update.html"))});
        if (backupPresent) {
            QVERIFY(waitForEnd(p));
            QCOMPARE(p->exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), ProgramDeadline);
            QCOMPARE(readLines(m_record),
                     (QStringList{QStringLiteral("--update"), QStringLiteral("--"), m_program, QStringLiteral("--show")}));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(stderrOf(p).contains("Update not installed"), ProgramDeadline);
            QCOMPARE(p->state(), QProcess::Running);
        }
    }

    void updateWaitsForTheQuittingBrowserToLetGo()
    {
        // This process plays the browser that started the backup copy and is still quitting.
        auto browser = std::make_unique<LocalPeer>(QStringLiteral("Quarn"));
        QVERIFY(!browser->isClient());
        // The program to restart records its start instead of opening a browser.
        const QString restart = writeFile(QStringLiteral("restart.sh"), FakeBackup);
        QFile::setPermissions(restart, QFile::permissions(restart) | QFileDevice::ExeOwner);
        QProcess* p = start({QStringLiteral("--update"), QStringLiteral("--"), restart});
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(p).contains("Waiting for the running instance to quit"), ProgramDeadline);
        QVERIFY(!QFile::exists(m_record));
        browser.reset();
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(stderrOf(p).contains("No files for update"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), ProgramDeadline);
    }

    // The browser that handed over may take long to quit: the updater waits for its process
    // to end before it restarts the program, so the restart is not lost.
    void updateWaitsForTheQuittingProcess()
    {
        QProcess quitting;
        quitting.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(quitting.waitForStarted());
        const QString restart = writeFile(QStringLiteral("restart.sh"), FakeBackup);
        QFile::setPermissions(restart, QFile::permissions(restart) | QFileDevice::ExeOwner);
        qputenv("QUARN_QUITTING_PID", QByteArray::number(quitting.processId()));
        QProcess* p = start({QStringLiteral("--update"), QStringLiteral("--"), restart});
        qunsetenv("QUARN_QUITTING_PID");
        QTRY_VERIFY_WITH_TIMEOUT(stderrOf(p).contains("Waiting for the running instance to quit"), ProgramDeadline);
        QTest::qWait(500);
        QVERIFY(!QFile::exists(m_record));
        quitting.kill();
        quitting.waitForFinished();
        QVERIFY(waitForEnd(p));
        QCOMPARE(p->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), ProgramDeadline);
    }

private:
    QProcess* start(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProgram(m_program);
        process->setArguments(arguments);
        process->setReadChannel(QProcess::StandardError);
        connect(process.get(), &QProcess::readyReadStandardError, this, [this, p = process.get()] {
            m_stderr[p] += p->readAllStandardError();
        });
        process->start();
        process->waitForStarted(10000);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // As a window manager's close button does, once the window is there. A loaded machine
    // may take long to map it; when it never comes, the program's state and log say why.
    void closeWindow(QProcess* p)
    {
        bool sent = false;   // QTRY_VERIFY evaluates once more after the wait
        QTRY_VERIFY2_WITH_TIMEOUT(sent || (sent = WindowManager::requestClose(p->processId())),
                                  (QByteArray("no window of process ") + QByteArray::number(p->processId()) +
                                   (p->state() == QProcess::Running ? " (running)" : " (ended)") + ", its log:\n" +
                                   stderrOf(p))
                                      .constData(),
                                  ProgramDeadline);
    }

    // When the program does not end, the failure comes with its log.
    bool waitForEnd(QProcess* p)
    {
        if (p->waitForFinished(ProgramDeadline))
            return true;
        qWarning().noquote() << "the program did not end; its log:\n" << stderrOf(p).right(3000);
        return false;
    }

    QByteArray stderrOf(QProcess* p)
    {
        m_stderr[p] += p->readAllStandardError();
        return m_stderr[p];
    }

    void installFakeBackup()
    {
        const QString backup = writeFile(QStringLiteral("backup_3.2.4.3/quarn3"), FakeBackup);
        QFile::setPermissions(backup, QFile::permissions(backup) | QFileDevice::ExeOwner);
    }

    void setNeedUpdate()
    {
        auto settings = AppSettings::open();
        settings->setValue(QStringLiteral("needUpdate"), true);
        settings->sync();
    }

    QString writeFile(const QString& relative, const char* content)
    {
        const QString path = m_dir->filePath(relative);
        writeWholeFile(path, content);
        return path;
    }

    static QStringList readLines(const QString& path)
    {
        return QString::fromUtf8(readWholeFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    const GuiTestEnvironment& m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QString m_record;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QHash<QProcess*, QByteArray> m_stderr;
};

QUARN_GUI_TEST_MAIN(MainTest)
#include "MainTest.moc"
