// The update walk against an update server on 127.0.0.1: checks, downloads, SHA-1 and
// signature checks (keys from the openssl tool), the stored update sets and the backup copy.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "TestFiles.h"
#include "Quarn3Application.h"
#include "Quarn3MainWindow.h"
#include "QuarnBrowserBridge.h"
#include "UpdateFixtures.h"
#include "UpdateServer.h"
#include "UpdateManager.h"
#include "common/Common.h"

namespace {

// Collects every message passed to the Qt message handler. init clears it before each test, so
// `logged` only searches the current test's output. The stored-set half of
// oneUpdateIsStoredWithItsBackupCopy clears it again before its second walk.
QStringList g_messages;

// Installed in initTestCase for the whole run. It ignores the message type and context, keeps the
// text for `logged`, and still echoes it to stderr so a failing test shows what the manager said.
void collectMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages << message;
    fprintf(stderr, "%s\n", qPrintable(message));
}

// A plain substring search over the collected messages that stops at the first hit. It returns
// false when nothing has been logged yet, so callers that wait for a message use QTRY.
bool logged(const QString& text)
{
    for (const QString& message : g_messages) {
        if (message.contains(text))
            return true;
    }
    return false;
}

const QByteArray FirstIndex = "/firmware/quarn3//3.2.4.3/index.xml";
const QByteArray NextIndex = "/firmware/quarn3//3.3.0/index.xml";
const QByteArray ArchivePath = "/files/update.zip";

}

class UpdateManagerTest : public QObject
{
    Q_OBJECT
public:
    explicit UpdateManagerTest(const GuiTestEnvironment&) {}

private slots:
    // The trusted pair goes to the key folder and the foreign pair to a subfolder, so the files
    // made for one pair cannot overwrite the other's. The archive is 34 bytes repeated 2000 times,
    // 68000 bytes in all, so it is only hashed and signed, never unpacked. Byte 100, which one
    // test flips, lies well inside it.
    void initTestCase()
    {
        qInstallMessageHandler(collectMessages);
        QVERIFY(m_keys.isValid());
        m_key = UpdateFixtures::makeKeyPair(m_keys.path());
        QDir(m_keys.path()).mkdir(QStringLiteral("other"));
        m_otherKey = UpdateFixtures::makeKeyPair(m_keys.path() + QStringLiteral("/other"));
        QVERIFY(!m_key.publicKeyPem.isEmpty());
        m_archive = m_keys.filePath(QStringLiteral("update.zip"));
        QVERIFY(writeWholeFile(m_archive, QByteArray("PK archive bytes of version 3.3.0 ").repeated(2000)));
    }

    void init()
    {
        g_messages.clear();
        m_program = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(m_program->path()));
        writeFile(QStringLiteral("quarn3"), "#!/bin/sh\n", true);
        writeFile(QStringLiteral("plugins/libnpQuarnPlugin.so"), "plugin", false);
        writeFile(QStringLiteral("notes.txt"), "not a program file", false);
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"), QStringLiteral("Quarn3")).clear();
        m_server = std::make_unique<UpdateServer>();
        UpdateFixtures::setSetting(Common::updateServerKey(), m_server->authority());
        UpdateFixtures::setSetting(Common::updatePublicKeyKey(), QString::fromUtf8(m_key.publicKeyPem));
    }

    // Moves the current directory out of the program folder before the next init replaces the
    // folder and deletes it. Resetting the server makes each test start with empty request counts
    // and routes.
    void cleanup()
    {
        QDir::setCurrent(QDir::tempPath());
        m_server.reset();
    }

    void missingUpdateIsReportedAsNone()
    {
        UpdateManager manager;
        QSignalSpy unavailable(&manager, &UpdateManager::updateUnvailable);
        manager.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(unavailable.count(), 1, 10000);
        QVERIFY(logged(QStringLiteral("HTTP error, code 404")));
        const QString cid = QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"),
                                      QStringLiteral("Quarn3")).value(QStringLiteral("Cid")).toString();
        QCOMPARE(cid.size(), 39);
        QCOMPARE(m_server->requests(), (QList<QByteArray>{FirstIndex + "?id=" + cid.toLatin1() + "&v=3.2.4.3"}));
    }

    // A server that cannot be asked says nothing about the program being up to date.
    void unreachableServerIsReportedAsAFailure()
    {
        // Port 1 on the loopback address is assumed to have no listener, so the connection fails.
        // That failure is logged with code 0 and reported with the reason "check".
        UpdateFixtures::setSetting(Common::updateServerKey(), QStringLiteral("127.0.0.1:1"));
        UpdateManager manager;
        QSignalSpy unavailable(&manager, &UpdateManager::updateUnvailable);
        QSignalSpy failed(&manager, &UpdateManager::updateFailed);
        manager.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("check"));
        QVERIFY(logged(QStringLiteral("HTTP error, code 0")));
        QCOMPARE(unavailable.count(), 0);
    }

    // checkOnce is queued so it runs inside the manager's thread, and the spies in this thread
    // receive its signals across threads. The finished-to-deleteLater connection deletes the
    // manager when the thread's loop stops, which the single destroyed signal confirms.
    void managerWorksFromItsOwnThread()
    {
        QThread thread;
        auto* manager = new UpdateManager;
        manager->moveToThread(&thread);
        connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
        QSignalSpy unavailable(manager, &UpdateManager::updateUnvailable);
        QSignalSpy destroyed(manager, &QObject::destroyed);
        thread.start();
        QMetaObject::invokeMethod(manager, &UpdateManager::checkOnce, Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(unavailable.count(), 1, 10000);
        QCOMPARE(m_server->count(FirstIndex), 1);
        thread.quit();
        QVERIFY(thread.wait(5000));
        QCOMPARE(destroyed.count(), 1);
    }

    void withoutAServerNothingIsSent()
    {
        // An empty server setting makes the walk end as "no update" without sending anything to
        // the test server.
        UpdateFixtures::setSetting(Common::updateServerKey(), QString());
        UpdateManager manager;
        QSignalSpy unavailable(&manager, &UpdateManager::updateUnvailable);
        manager.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(unavailable.count(), 1, 10000);
        QVERIFY(m_server->requests().isEmpty());
    }

    void oneUpdateIsStoredWithItsBackupCopy()
    {
        // The description points at /redirect, so the archive is only reached through a 302 to
        // ArchivePath.
        serveUpdate(description(QStringLiteral("3.3.0"), m_server->url(QStringLiteral("/redirect"))));
        // The redirecting answer has a body of its own that must not reach the archive.
        m_server->route("/redirect", {302, "redirect body", ArchivePath});
        UpdateManager manager;
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        manager.checkOnce();
        // Two updateAvailable signals, both carrying 3.3.0, are expected, followed by one request
        // for the 3.3.0 index. That index has no route, so it answers 404.
        QTRY_COMPARE_WITH_TIMEOUT(available.count(), 2, 10000);
        QCOMPARE(available.at(0).at(0).toString(), QStringLiteral("3.3.0"));
        QCOMPARE(available.at(1).at(0).toString(), QStringLiteral("3.3.0"));
        QCOMPARE(m_server->count(NextIndex), 1);

        // Each stored set file is named after the running version, 3.2.4.3. The .signature file is
        // compared with the raw signature, not with the hex text sent in the description.
        QCOMPARE(readWholeFile(QStringLiteral("updates/update_3.2.4.3.zip")), readArchive());
        QCOMPARE(readWholeFile(QStringLiteral("updates/update_3.2.4.3.version")), QByteArray("3.3.0"));
        QCOMPARE(readWholeFile(QStringLiteral("updates/update_3.2.4.3.sha1")), UpdateFixtures::sha1sum(m_archive));
        QCOMPARE(readWholeFile(QStringLiteral("updates/update_3.2.4.3.signature")),
                 UpdateFixtures::sign(m_key.privateKeyPath, m_archive));
        QCOMPARE(readWholeFile(QStringLiteral("backup_3.2.4.3/quarn3")), QByteArray("#!/bin/sh\n"));
        QVERIFY(QFileInfo(QStringLiteral("backup_3.2.4.3/quarn3")).isExecutable());
        QCOMPARE(readWholeFile(QStringLiteral("backup_3.2.4.3/plugins/libnpQuarnPlugin.so")), QByteArray("plugin"));
        // The backup copies the executable with its mode and the plug-in, but leaves out
        // notes.txt. QTRY is used for the Quarn.* check because temporary files may still be in
        // the middle of removal.
        QVERIFY(!QFileInfo::exists(QStringLiteral("backup_3.2.4.3/notes.txt")));
        QVERIFY(settingExists(QStringLiteral("needUpdate")));
        QTRY_VERIFY(QDir().entryList({QStringLiteral("Quarn.*")}).isEmpty());

        // A later process finds the stored set and downloads nothing again.
        g_messages.clear();
        // A second manager in the same folder finds the stored set and logs "already downloaded".
        // The archive count stays at 1, so nothing is fetched again.
        UpdateManager later;
        QSignalSpy laterAvailable(&later, &UpdateManager::updateAvailable);
        later.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(laterAvailable.count(), 2, 10000);
        QVERIFY(logged(QStringLiteral("already downloaded")));
        QCOMPARE(m_server->count(ArchivePath), 1);
    }

    // kind selects one fault to inject. message must occur as a substring of some logged line.
    // reason is the first argument expected from updateFailed, and it names the stage that
    // rejected the update.
    void badDownloadsAreDiscarded_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reason");
        QTest::newRow("upper-case sha1") << "upper" << "Incorrent SHA1 sum" << "sha1";
        QTest::newRow("one changed byte") << "changed" << "Incorrent SHA1 sum" << "sha1";
        QTest::newRow("signed by another key") << "foreign" << "Verifi signature error" << "signature";
        QTest::newRow("no signature tag") << "nosignature" << "Invalid update description, no 'signature' tag" << "signature";
        QTest::newRow("version leaving the folder") << "badversion" << "Invalid update description, bad 'version' tag" << "offer";
        QTest::newRow("archive on the local disk") << "fileurl" << "Invalid update description, bad 'url' tag" << "offer";
        QTest::newRow("endless redirects") << "loop" << "Redirect refused" << "download";
        QTest::newRow("archive not found") << "noarchive" << "Update download failed" << "download";
        QTest::newRow("update folder unwritable") << "unwritable" << "Unable to open" << "store";
        QTest::newRow("description too large") << "huge" << "Update description larger than" << "offer";
    }

    void badDownloadsAreDiscarded()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QString, reason);
        // Starts from a fully valid description and archive, and each kind below changes exactly
        // one part of it.
        QString version = QStringLiteral("3.3.0");
        QString url = m_server->url(QString::fromLatin1(ArchivePath));
        QByteArray sha1 = UpdateFixtures::sha1sum(m_archive);
        QByteArray signature = UpdateFixtures::sign(m_key.privateKeyPath, m_archive).toHex();
        QByteArray archive = readArchive();
        if (kind == QLatin1String("upper"))
            sha1 = sha1.toUpper();
        if (kind == QLatin1String("changed"))
            archive[100] = static_cast<char>(archive[100] ^ 1);
        if (kind == QLatin1String("foreign"))
            signature = UpdateFixtures::sign(m_otherKey.privateKeyPath, m_archive).toHex();
        if (kind == QLatin1String("nosignature"))
            signature.clear();
        if (kind == QLatin1String("badversion"))
            version = QStringLiteral("../../evil");
        if (kind == QLatin1String("fileurl"))
            url = QStringLiteral("file://") + m_archive;
        if (kind == QLatin1String("loop")) {
            url = m_server->url(QStringLiteral("/loop"));
            // The /loop route redirects to itself, so the only way the walk can end is by refusing
            // the redirect.
            m_server->route("/loop", {302, {}, "/loop"});
        }
        if (kind == QLatin1String("noarchive"))
            url = m_server->url(QStringLiteral("/missing.zip"));
        if (kind == QLatin1String("unwritable")) {
            // A file where the folder of update sets belongs: no set file can be written.
            writeFile(QStringLiteral("updates"), "not a folder", false);
        }
        QByteArray xml = "<?xml version=\"1.0\"?><update><version>" + version.toUtf8() + "</version><url>" + url.toUtf8()
            + "</url><sha1>" + sha1 + "</sha1>";
        // An empty signature drops the whole tag, which is the nosignature case.
        if (!signature.isEmpty())
            xml += "<signature>" + signature + "</signature>";
        if (kind == QLatin1String("huge"))
            xml += "<padding>" + QByteArray(1 << 20, 'x') + "</padding>";
        m_server->route(FirstIndex, {200, xml + "</update>", {}});
        m_server->route(ArchivePath, {200, archive, {}});

        UpdateManager manager;
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        QSignalSpy unavailable(&manager, &UpdateManager::updateUnvailable);
        QSignalSpy failed(&manager, &UpdateManager::updateFailed);
        manager.checkOnce();
        QTRY_VERIFY_WITH_TIMEOUT(logged(message), 10000);
        // Every failed walk ends with a signal the page waits for to let the user ask again,
        // and says why: never "no update".
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.at(0).at(0).toString(), reason);
        QCOMPARE(unavailable.count(), 0);
        QTRY_VERIFY(QDir().entryList({QStringLiteral("Quarn.*")}).isEmpty());
        QVERIFY(QDir(QStringLiteral("updates")).entryList(QDir::Files).isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("evil")));
        QVERIFY(!settingExists(QStringLiteral("needUpdate")));
        QCOMPARE(available.count(), 0);
        QCOMPARE(m_server->count(NextIndex), 0);
    }

    void askingAgainDuringAWalkJoinsIt()
    {
        serveUpdate(description(QStringLiteral("3.3.0"), m_server->url(QString::fromLatin1(ArchivePath))));
        UpdateManager manager;
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        QSignalSpy unavailable(&manager, &UpdateManager::updateUnvailable);
        manager.checkOnce();
        // The second call arrives while the first walk is still running and must join it. The
        // result is one request per path and the same two updateAvailable signals a single walk
        // gives. The 200 ms wait gives any duplicate request time to show up.
        manager.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->count(NextIndex), 1, 10000);
        QTRY_COMPARE(available.count(), 2);
        QTest::qWait(200);
        QCOMPARE(m_server->count(FirstIndex), 1);
        QCOMPARE(m_server->count(ArchivePath), 1);
        QCOMPARE(unavailable.count(), 0);

        // Once the walk has ended, a new one starts from where the chain stands.
        manager.checkOnce();
        // After the walk has ended, a new call rises the signal count by one and asks the 3.3.0
        // index a second time.
        QTRY_COMPARE_WITH_TIMEOUT(available.count(), 3, 10000);
        QCOMPARE(m_server->count(NextIndex), 2);
    }

    void chainThatComesBackStops()
    {
        const QByteArray xml = description(QStringLiteral("3.3.0"), m_server->url(QString::fromLatin1(ArchivePath)));
        serveUpdate(xml);
        // The 3.3.0 index offers 3.3.0 again, so the manager must notice that the chain has
        // returned to a version it already reached. It then stops after one archive download and
        // stores no set under the 3.3.0 name.
        m_server->route(NextIndex, {200, xml, {}});   // offers 3.3.0 again, for ever
        UpdateManager manager;
        QSignalSpy available(&manager, &UpdateManager::updateAvailable);
        manager.checkOnce();
        QTRY_COMPARE_WITH_TIMEOUT(available.count(), 2, 10000);
        QVERIFY(logged(QStringLiteral("Update chain returns to")));
        QCOMPARE(m_server->count(ArchivePath), 1);
        QCOMPARE(m_server->count(NextIndex), 1);
        QVERIFY(!QFileInfo::exists(QStringLiteral("updates/update_3.3.0.zip")));
    }

    // What the user sees in the page's update notice after pressing the check button.
    void pageTellsWhyAnUpdateFailed_data()
    {
        // text is the exact content expected in #updText. The row "none" serves no description, so
        // the 404 leads to the "up to date" text.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("unsigned") << "nosignature"
                                  << "Не удалось обновить Quarn: обновление не подписано или его подпись не прошла проверку";
        QTest::newRow("signed by another key") << "foreign"
                                               << "Не удалось обновить Quarn: обновление не подписано или его подпись не прошла проверку";
        QTest::newRow("server unreachable") << "unreachable" << "Не удалось обновить Quarn: сервер обновлений не ответил";
        QTest::newRow("nothing newer") << "none" << "Установлена последняя версия Quarn";
    }

    void pageTellsWhyAnUpdateFailed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QByteArray xml = description(QStringLiteral("3.3.0"), m_server->url(QString::fromLatin1(ArchivePath)),
                                     kind == QLatin1String("foreign") ? m_otherKey : m_key);
        // Cuts the description just before its signature tag and closes the element, leaving a
        // valid description without a signature.
        if (kind == QLatin1String("nosignature"))
            xml = xml.left(xml.indexOf("<signature>")) + "</update>\n";
        if (kind == QLatin1String("unreachable"))
            UpdateFixtures::setSetting(Common::updateServerKey(), QStringLiteral("127.0.0.1:1"));
        if (kind != QLatin1String("none"))
            serveUpdate(xml);

        Quarn3MainWindow window({});
        UpdateManager manager;
        Quarn3Application::connectUpdates(&window, &manager);
        const auto js = [&window](const QString& script) {
            return window.webView()->page()->mainFrame()->evaluateJavaScript(script);
        };
        // The page's ready handlers have run once the player is wired.
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("typeof QuarnPlayer.play")).toString(), QStringLiteral("function"), 10000);
        // The notice must start hidden so that a change afterwards can only come from this check.
        // After the check, the notice shows, the button is enabled again, the restart control
        // stays hidden and nothing is marked for installing.
        QCOMPARE(js(QStringLiteral("$('#updNotice').hasClass('hidden')")).toBool(), true);
        js(QStringLiteral("$('#checkUpdate').click()"));
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("$('#updText').text()")).toString(), text, 10000);
        QCOMPARE(js(QStringLiteral("$('#updNotice').hasClass('hidden')")).toBool(), false);
        QCOMPARE(js(QStringLiteral("$('#checkUpdate').prop('disabled')")).toBool(), false);
        QCOMPARE(js(QStringLiteral("$('#updRestart').hasClass('hidden')")).toBool(), true);
        QVERIFY(!settingExists(QStringLiteral("needUpdate")));
    }

    // A reloaded page, and a page whose bridge had to be made anew, still ask for checks
    // and hear the outcome.
    void updatesReachThePageAfterAReloadAndANewBridge()
    {
        Quarn3MainWindow window({});
        // Runs the manager in its own thread, as the program does. The scope guard quits and joins
        // that thread on every exit, including the early return of a failed QVERIFY, and the
        // window outlives the guard.
        QThread thread;
        auto* manager = new UpdateManager;
        manager->moveToThread(&thread);
        connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
        thread.start();
        const auto stop = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        Quarn3Application::connectUpdates(&window, manager);
        const auto js = [&window](const QString& script) {
            return window.webView()->page()->mainFrame()->evaluateJavaScript(script);
        };
        const QString upToDate = QStringLiteral("Установлена последняя версия Quarn");
        const auto reload = [&] {
            // The spy is created before the reload starts so that loadFinished cannot be missed.
            QSignalSpy loaded(window.webView()->page(), &QWebPage::loadFinished);
            js(QStringLiteral("location.reload()"));
            return loaded.wait(10000);
        };
        // The page's check button, pressed once its ready handlers have run.
        const auto checkFromThePage = [&] {
            const auto ready = [&] { return js(QStringLiteral("typeof QuarnPlayer.play")).toString() == QLatin1String("function"); };
            // Each step short-circuits the next. The click expression ends in `true` so that
            // evaluateJavaScript yields a boolean. The hidden-notice check also confirms that a
            // reload reset the notice left by the previous check.
            return QTest::qWaitFor(ready, 10000)
                && js(QStringLiteral("$('#updNotice').hasClass('hidden')")).toBool()
                && js(QStringLiteral("$('#checkUpdate').click(); true")).toBool()
                && QTest::qWaitFor([&] { return js(QStringLiteral("$('#updText').text()")).toString() == upToDate; }, 10000);
        };
        QVERIFY(checkFromThePage());
        QVERIFY(reload());
        QVERIFY2(checkFromThePage(), "after a reload");
        // Each check from the page costs one index request, so two checks give 2 here, and 3 after
        // the new bridge below.
        QCOMPARE(m_server->count(FirstIndex), 2);

        // Only through a fault of ours, but the next page gets a new bridge, and the update
        // walk must still reach it.
        delete window.bridge();
        QVERIFY(reload());
        QVERIFY(window.bridge());
        QVERIFY2(checkFromThePage(), "with a new bridge");
        QCOMPARE(m_server->count(FirstIndex), 3);
    }

private:
    QByteArray description(const QString& version, const QString& url)
    {
        return description(version, url, m_key);
    }

    // Builds a well-formed description. The sha1 is the digest text from sha1sum, and the
    // signature over the archive is hex-encoded. The two-argument form signs with the trusted key.
    QByteArray description(const QString& version, const QString& url, const UpdateFixtures::KeyPair& key)
    {
        return "<?xml version=\"1.0\"?>\n<update>\n <version>" + version.toUtf8() + "</version>\n <url>" + url.toUtf8()
            + "</url>\n <sha1>" + UpdateFixtures::sha1sum(m_archive) + "</sha1>\n <signature>"
            + UpdateFixtures::sign(key.privateKeyPath, m_archive).toHex() + "</signature>\n</update>\n";
    }

    // Routes only the first index and the archive, so the 3.3.0 index keeps answering 404.
    void serveUpdate(const QByteArray& xml)
    {
        m_server->route(FirstIndex, {200, xml, {}});
        m_server->route(ArchivePath, {200, readArchive(), {}});
    }

    QByteArray readArchive() const { return readWholeFile(m_archive); }


    // Reads from the same native user-scope settings that init clears.
    static bool settingExists(const QString& key)
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Balvik"), QStringLiteral("Quarn3"))
            .contains(key);
    }

    // The path is taken relative to the per-test program folder. A failed QVERIFY here returns
    // only from this helper, but it still marks the calling test as failed.
    void writeFile(const QString& relative, const QByteArray& content, bool executable)
    {
        QVERIFY(writeWholeFile(m_program->filePath(relative), content, executable));
    }

    // m_keys, both key pairs and the archive path are set once for the whole run. The program
    // folder and the server are replaced in every init, which is why they are held through
    // unique_ptr.
    QTemporaryDir m_keys;
    UpdateFixtures::KeyPair m_key;
    UpdateFixtures::KeyPair m_otherKey;
    QString m_archive;
    std::unique_ptr<QTemporaryDir> m_program;
    std::unique_ptr<UpdateServer> m_server;
};

QUARN_GUI_TEST_MAIN(UpdateManagerTest)
#include "UpdateManagerTest.moc"
