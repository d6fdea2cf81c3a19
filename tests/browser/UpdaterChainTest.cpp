// The whole update path as a user meets it: the real quarn3 with the real plug-in in a
// temporary program folder, a page that asks for a check and then for the install, an
// update server on 127.0.0.1 with a ZIP signed by a key from the openssl tool, the backup
// copy in updater mode, the archive's scripts and the restart of the program.
#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "TestFiles.h"
#include "UpdateFixtures.h"
#include "UpdateServer.h"
#include "appsettings/AppSettings.h"
#include "common/Common.h"
#include "singleinstance/LocalPeer.h"

namespace {

// Asks for a check once the bridge is there; installs the first update it hears of, and
// after a walk without one asks once more, as a user pressing the button again would.
const char Page[] = R"(<html><body><script>
var installed = false, checks = 0;
function check() { checks++; QuarnBrowser.checkUpdate(); }
setTimeout(function() {
    QuarnBrowser.onUpdateAvaliable.connect(function(v) {
        console.log("page: available " + v);
        if (!installed) { installed = true; QuarnBrowser.update(); }
    });
    QuarnBrowser.onUpdateUnvailable.connect(function() {
        console.log("page: unavailable " + checks);
        if (checks < 2) check();
    });
    QuarnBrowser.onUpdateFailed.connect(function(reason) {
        console.log("page: failed " + reason + " " + checks);
        if (checks < 2) check();
    });
    check();
}, 0);
</script></body></html>)";

const QByteArray FirstIndex = "/firmware/quarn3//3.2.4.3/index.xml";
const QByteArray ArchivePath = "/files/update.zip";

// Ends every process that runs a program file of the folder (the browser it restarted).
void killProgramsIn(const QString& folder)
{
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (isPid && QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget().startsWith(prefix))
            ::kill(pid, SIGKILL);
    }
}

}

class UpdaterChainTest : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterChainTest(const GuiTestEnvironment&) {}

private slots:
    void initTestCase()
    {
        const QDir plugins(QStringLiteral(QUARN_BINARY_DIR "/browser/plugins"));
        m_plugin = plugins.absoluteFilePath(QStringLiteral("npQuarnPlugin.so"));
        if (!QFileInfo::exists(m_plugin))
            QSKIP("the engine plug-in is not built");
        QVERIFY(m_keys.isValid());
        m_key = UpdateFixtures::makeKeyPair(m_keys.path());
        QDir(m_keys.path()).mkdir(QStringLiteral("other"));
        m_otherKey = UpdateFixtures::makeKeyPair(m_keys.path() + QStringLiteral("/other"));
        m_archive = m_keys.filePath(QStringLiteral("update.zip"));
        QVERIFY(UpdateFixtures::makeZip(
            m_archive,
            {{QStringLiteral("data/readme.txt"), "version 3.3.0\n", 0644},
             {QStringLiteral("bin/tool.sh"), "#!/bin/sh\necho tool\n", 0755},
             {QStringLiteral("preinst.sh"), "echo pre \"$1\" >> \"$1/scripts.log\"\n", 0644},
             {QStringLiteral("postinst.sh"), "echo post \"$1\" >> \"$1/scripts.log\"\n", 0644}}));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_prog = QFileInfo(m_dir->path()).canonicalFilePath();
        QVERIFY(QFile::copy(QString::fromUtf8(QUARN3_PROGRAM), m_prog + QStringLiteral("/quarn3")));
        QVERIFY(QDir(m_prog).mkdir(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(m_plugin, m_prog + QStringLiteral("/plugins/npQuarnPlugin.so")));
        QVERIFY(writeWholeFile(m_prog + QStringLiteral("/page.html"), Page));
        m_log = m_prog + QStringLiteral("/quarn3.log");
        AppSettings::open()->clear();
        m_server = std::make_unique<UpdateServer>();
        UpdateFixtures::setSetting(Common::updateServerKey(), m_server->authority());
        UpdateFixtures::setSetting(Common::updatePublicKeyKey(), QString::fromUtf8(m_key.publicKeyPem));
    }

    void cleanup()
    {
        killProgramsIn(m_prog);
        m_quarn3.waitForFinished(5000);
        m_server.reset();
        m_dir.reset();
    }

    void pageInstallsAnUpdateAndTheProgramComesBack()
    {
        serve(description(m_key.privateKeyPath, QByteArray()));
        startProgram();

        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("\"page: available 3.3.0\""), log().right(3000).constData(), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("New quarn version is \"3.3.0\""), log().right(3000).constData(), 60000);
        // The program was started again and holds the instance lock.
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("Start \"" + m_prog.toUtf8() + "/quarn3\""), log().right(3000).constData(),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(LocalPeer(QStringLiteral("Quarn")).isHeldByOther(), 30000);

        QCOMPARE(readWholeFile(m_prog + QStringLiteral("/data/readme.txt")), QByteArray("version 3.3.0\n"));
        const QFileInfo tool(m_prog + QStringLiteral("/bin/tool.sh"));
        QVERIFY(tool.isExecutable());
        QVERIFY(!QFileInfo(m_prog + QStringLiteral("/data/readme.txt")).isExecutable());
        QCOMPARE(readWholeFile(m_prog + QStringLiteral("/scripts.log")),
                 "pre " + m_prog.toUtf8() + "\npost " + m_prog.toUtf8() + "\n");
        QVERIFY(!QFileInfo::exists(m_prog + QStringLiteral("/updates")));
        QVERIFY(!AppSettings::open()->contains(Common::needUpdateKey()));
        // The program itself is unchanged and the backup copy stays for the next update.
        QVERIFY(QFileInfo(m_prog + QStringLiteral("/backup_3.2.4.3/quarn3")).isExecutable());
        QVERIFY(QFileInfo::exists(m_prog + QStringLiteral("/backup_3.2.4.3/plugins/npQuarnPlugin.so")));
    }

    // Every failed walk reaches the page as a failure with its reason, never as "no
    // update", so the page can say so and its check button works again.
    void failuresReachThePage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("wrong sha1") << "sha1" << QByteArray("sha1");
        QTest::newRow("signed by another key") << "foreign" << QByteArray("signature");
        QTest::newRow("archive missing") << "noarchive" << QByteArray("download");
    }

    void failuresReachThePage()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        QByteArray xml = description(kind == QLatin1String("foreign") ? m_otherKey.privateKeyPath : m_key.privateKeyPath,
                                     kind == QLatin1String("sha1") ? QByteArray(40, 'a') : QByteArray());
        if (kind == QLatin1String("noarchive"))
            xml.replace(ArchivePath, "/files/missing.zip");
        serve(xml);
        startProgram();
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("\"page: failed " + reason + " 1\""), log().right(3000).constData(), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains("\"page: failed " + reason + " 2\""), log().right(3000).constData(), 30000);
        QCOMPARE(m_server->count(FirstIndex), 2);
        QVERIFY(!log().contains("page: available"));
        QVERIFY(!log().contains("page: unavailable"));
        QVERIFY(!AppSettings::open()->contains(Common::needUpdateKey()));
        QVERIFY(QDir(m_prog + QStringLiteral("/updates")).entryList(QDir::Files).isEmpty());
    }

private:
    QByteArray description(const QString& signingKey, const QByteArray& sha1)
    {
        return "<?xml version=\"1.0\"?><update><version>3.3.0</version><url>" + m_server->url(QString::fromLatin1(ArchivePath)).toUtf8()
            + "</url><sha1>" + (sha1.isEmpty() ? UpdateFixtures::sha1sum(m_archive) : sha1) + "</sha1><signature>"
            + UpdateFixtures::sign(signingKey, m_archive).toHex() + "</signature></update>";
    }

    void serve(const QByteArray& xml)
    {
        m_server->route(FirstIndex, {200, xml, {}});
        m_server->route(ArchivePath, {200, readWholeFile(m_archive), {}});
    }

    // Every process of the chain (the program, its backup copy, the restarted program)
    // writes into one log file.
    void startProgram()
    {
        m_quarn3.setStandardErrorFile(m_log, QIODevice::Append);
        m_quarn3.setStandardOutputFile(m_log, QIODevice::Append);
        m_quarn3.start(m_prog + QStringLiteral("/quarn3"), {QStringLiteral("--location"), m_prog + QStringLiteral("/page.html")});
        QVERIFY(m_quarn3.waitForStarted(10000));
    }

    QByteArray log() const { return readWholeFile(m_log); }

    QTemporaryDir m_keys;
    UpdateFixtures::KeyPair m_key;
    UpdateFixtures::KeyPair m_otherKey;
    QString m_plugin;
    QString m_archive;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prog;
    QString m_log;
    std::unique_ptr<UpdateServer> m_server;
    QProcess m_quarn3;
};

QUARN_GUI_TEST_MAIN(UpdaterChainTest)
#include "UpdaterChainTest.moc"
