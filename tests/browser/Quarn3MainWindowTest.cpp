/*
 * Tests Quarn3MainWindow end to end: each test builds a fresh window with open() from a
 * command-line style argument list, then drives it through its C++ slots and through JavaScript
 * run in the main frame by js(), and checks what the page received and what the window did.
 * TestPage, written once per run into a temporary folder, records every non-empty magnet list and
 * every visibility report it gets, so the test can read them back through js(). cleanup() drops
 * the window after every test and data row, so no page, queued link or signal outlives its test.
 * Desktop URL opening is routed to openUrl(), which only records the URL, so link and folder tests
 * can compare addresses without starting any desktop program.
 */
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "MediaMemory.h"
#include "TestFiles.h"
#include "ProgramPath.h"
#include "Quarn3MainWindow.h"
#include "QuarnBrowserBridge.h"
#include "QuarnWebPage.h"
#include "TestHttpServer.h"
#include "appsettings/AppSettings.h"
#include "docktile/DockTile.h"

namespace {

// The page keeps what the window hands it, for the test to read back.
const char TestPage[] = R"(<html><head><title>test page</title></head><body><script>
var magnets = [];
var visibility = [];
QuarnBrowser.onMagnetListReceived.connect(function(list) { if (list.length) magnets.push(list.join("|")); });
QuarnBrowser.onWindowVisible.connect(function(v) { visibility.push(v); });
</script></body></html>)";

// A page whose script listens for links only when told to, as a page may once its own
// ready handlers run.
const char LatePage[] = R"(<html><head><title>late page</title></head><body><script>
var magnets = [];
function listen() {
    QuarnBrowser.onMagnetListReceived.connect(function(list) { magnets.push(list.join("|")); });
}
</script></body></html>)";

}

// Holds at most one window at a time in m_window; every test creates its own through open().
class Quarn3MainWindowTest : public QObject
{
    Q_OBJECT
public:
    // Keeps a reference, so the environment must outlive this object; runOnStartupRoundTrip reads
    // its configuration home from it.
    explicit Quarn3MainWindowTest(const GuiTestEnvironment& env) : m_env(env) {}

public slots:
    // Registered by name with QDesktopServices::setUrlHandler, so it must stay a slot; it records
    // each URL instead of opening it.
    void openUrl(const QUrl& url) { m_opened << url; }

private slots:
    void initTestCase()
    {
        // Every test loads m_page from this folder, so an unusable folder stops the whole run
        // here.
        QVERIFY(m_dir.isValid());
        m_page = m_dir.filePath(QStringLiteral("page.html"));
        QVERIFY(writeWholeFile(m_page, TestPage));
    }

    // Destroying the window here closes its page, so links or signals queued in one test cannot
    // reach the next.
    void cleanup() { m_window.reset(); }

    void argumentsReachThePageOnceLoaded_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("received");
        // The --show flag itself is never handed to the page; only the magnet is.
        QTest::newRow("--show and one magnet")
            << QStringList{QStringLiteral("--show"), QStringLiteral("magnet:?xt=a")}
            << QStringList{QStringLiteral("magnet:?xt=a")};
        // Both links arrive in one list, which TestPage joins into a single entry, so one
        // delivery, not two.
        QTest::newRow("two magnets, each once, in order")
            << QStringList{QStringLiteral("magnet:?xt=a"), QStringLiteral("magnet:?xt=b")}
            << QStringList{QStringLiteral("magnet:?xt=a|magnet:?xt=b")};
        // TestPage pushes only non-empty lists, so the expected result stays empty even if an
        // empty list is delivered.
        QTest::newRow("no magnet") << QStringList{QStringLiteral("--web-debug")} << QStringList{};
    }

    void argumentsReachThePageOnceLoaded()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, received);
        // The page path goes last, so every row loads TestPage whatever its own arguments are.
        open(arguments + QStringList{QStringLiteral("--location"), m_page});
        // The window shows on creation in every row, including those without --show.
        QVERIFY(m_window->isVisible());
        // Retried, since the list is handed over only once the page has loaded.
        QTRY_COMPARE(js(QStringLiteral("magnets")).toStringList(), received);
    }

    void secondStartMessagesAfterLoad_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("received");
        QTest::addColumn<bool>("shown");
        QTest::newRow("one magnet at once") << QStringLiteral("magnet:?xt=c") << QStringList{QStringLiteral("magnet:?xt=c")} << false;
        // A bare --show hands nothing to the page and shows the hidden window.
        QTest::newRow("--show shows") << QStringLiteral("--show") << QStringList{} << true;
        // An empty message also shows the window and hands nothing over.
        QTest::newRow("nothing to hand over shows") << QString() << QStringList{} << true;
        // The message is not split at spaces: the page gets the whole string as one entry and the
        // window stays hidden.
        QTest::newRow("--show with a magnet is one entry")
            << QStringLiteral("--show magnet:?xt=d") << QStringList{QStringLiteral("--show magnet:?xt=d")} << false;
        // A video link given by a second start after load does not show the window, unlike the
        // same link kept from start-up in the next test.
        QTest::newRow("video=1 after load does not show") << QStringLiteral("magnet:?xt=e&VIDEO=1")
                                                          << QStringList{QStringLiteral("magnet:?xt=e&VIDEO=1")} << false;
    }

    void secondStartMessagesAfterLoad()
    {
        QFETCH(QString, message);
        QFETCH(QStringList, received);
        QFETCH(bool, shown);
        open({QStringLiteral("--location"), m_page});
        // Hiding first lets the shown column tell whether the message itself showed the window.
        m_window->hide();
        m_window->messageReceivedSlot(message);
        QTRY_COMPARE(js(QStringLiteral("magnets")).toStringList(), received);
        QCOMPARE(m_window->isVisible(), shown);
    }

    void keptVideoMagnetShowsTheWindowAfterLoad_data()
    {
        QTest::addColumn<QString>("magnet");
        QTest::addColumn<bool>("shown");
        // Capital letters in VIDEO=1 still count as a video link.
        QTest::newRow("VIDEO=1 in capitals") << QStringLiteral("magnet:?xt=v&VIDEO=1") << true;
        QTest::newRow("no video") << QStringLiteral("magnet:?xt=v") << false;
    }

    void keptVideoMagnetShowsTheWindowAfterLoad()
    {
        QFETCH(QString, magnet);
        QFETCH(bool, shown);
        // A URL location loads asynchronously, so the window can be hidden before it ends.
        open({magnet, QStringLiteral("--location"), QUrl::fromLocalFile(m_page).toString()});
        // The spy is connected after the window's own handler, so by the time it sees
        // loadFinished, the window has already reacted.
        QSignalSpy loaded(m_window->webView()->page(), &QWebPage::loadFinished);
        m_window->hide();
        QVERIFY(loaded.wait(10000));
        // Compared at once, not retried: the kept magnet must reach the page by the time
        // loadFinished has been seen.
        QCOMPARE(js(QStringLiteral("magnets")).toStringList(), QStringList{magnet});
        // The window was hidden during load, so visibility here comes only from the kept link:
        // shown for a video link, hidden otherwise.
        QCOMPARE(m_window->isVisible(), shown);
    }

    // Links given at start-up wait for the page however late it listens, and reach it once.
    void startLinksReachAPageThatListensLate()
    {
        const QString late = m_dir.filePath(QStringLiteral("late.html"));
        QVERIFY(writeWholeFile(late, LatePage));
        open({QStringLiteral("magnet:?xt=a"), QStringLiteral("magnet:?xt=b"), QStringLiteral("--location"),
              QUrl::fromLocalFile(late).toString()});
        QSignalSpy loaded(m_window->webView()->page(), &QWebPage::loadFinished);
        QVERIFY(loaded.wait(10000));
        // A second start's link while no one listens waits with them.
        m_window->messageReceivedSlot(QStringLiteral("magnet:?xt=c"));
        // Connecting now makes the page receive a, b and c together as one list.
        js(QStringLiteral("listen()"));
        QTRY_COMPARE(js(QStringLiteral("magnets")).toStringList(), QStringList{QStringLiteral("magnet:?xt=a|magnet:?xt=b|magnet:?xt=c")});
        // Once listened to, a link goes at once, and the kept ones never again.
        m_window->messageReceivedSlot(QStringLiteral("magnet:?xt=d"));
        QTRY_COMPARE(js(QStringLiteral("magnets")).toStringList(),
                     (QStringList{QStringLiteral("magnet:?xt=a|magnet:?xt=b|magnet:?xt=c"), QStringLiteral("magnet:?xt=d")}));
        // Gives a repeated delivery time to show up before the count is checked.
        QTest::qWait(200);
        QCOMPARE(js(QStringLiteral("magnets.length")).toInt(), 2);
    }

    // The program's own page takes a play link that started the program: its player opens
    // the stream once the engine answers.
    void playLinkAtStartReachesTheEmbeddedPage()
    {
        // A play link whose xt is urn:tree:tiger: followed by 39 V characters, with video=1 at the
        // end.
        const QString link = QStringLiteral("magnet:?xt=urn:tree:tiger:%1&dn=film.avi&xl=700&video=1").arg(QString(39, QLatin1Char('V')));
        // No --location, so the program's own page loads and takes the link.
        open({link});
        QTRY_COMPARE(js(QStringLiteral("typeof QuarnPlayer.play")).toString(), QStringLiteral("function"));
        // The page holds the link in Engine.magnets until it has an engine address.
        QTRY_COMPARE(js(QStringLiteral("Engine.magnets.length")).toInt(), 1);
        // Gives the page the engine address and token it builds play URLs from, then sends the
        // held links.
        js(QStringLiteral("Engine.address = 'http://127.0.0.1:9/'; Engine.token = '7'; sendMagnets();"));
        const QString src = js(QStringLiteral("document.getElementById('fbvlc').nextSibling.getAttribute('src')")).toString();
        // Only the start is checked: the colons in xt are percent-encoded, so urn:tree:tiger:VVV
        // becomes urn%3Atree%3Atiger%3AVVV, followed by the rest of the V characters.
        QVERIFY2(src.startsWith(QLatin1String("http://127.0.0.1:9/play?auth_token=7&xt=urn%3Atree%3Atiger%3AVVV")), qPrintable(src));
    }

    void locationAsLastArgumentLoadsTheEmbeddedPage()
    {
        // With no value after --location, the program's own page loads.
        open({QStringLiteral("--location")});
        QTRY_COMPARE(js(QStringLiteral("document.title")).toString(), QStringLiteral("Quarn"));
        QCOMPARE(js(QStringLiteral("document.getElementById('quarn3').type")).toString(),
                 QStringLiteral("application/x-quarn"));
        // The page's media player is the program's own object: its player is on.
        QTRY_COMPARE(js(QStringLiteral("String(document.getElementById('fbvlc').version)")).toString(),
                     QStringLiteral("HTML5 media 1.0"));
        QTRY_COMPARE(js(QStringLiteral("typeof QuarnPlayer.play")).toString(), QStringLiteral("function"));
        // The player's full screen is the window's.
        const QRect normal = m_window->geometry();
        js(QStringLiteral("document.getElementById('fbvlc').video.fullscreen = true"));
        QTRY_VERIFY(m_window->isFullScreen());
        js(QStringLiteral("document.getElementById('fbvlc').video.fullscreen = false"));
        QTRY_VERIFY(!m_window->isFullScreen());
        QTRY_COMPARE(m_window->geometry(), normal);
    }

    void videoMagnetPlaysInThePlayerAndShowsTheWindow()
    {
        // An empty argument list also loads the program's own page.
        open({});
        QTRY_COMPARE(js(QStringLiteral("typeof QuarnPlayer.play")).toString(), QStringLiteral("function"));
        m_window->hide();
        // A second start hands the link over; the page sends it on once the engine answers.
        js(QStringLiteral("Engine.address = 'http://127.0.0.1:9/'; Engine.token = '7';"));
        // The link comes by a second start while the window is hidden.
        m_window->messageReceivedSlot(QStringLiteral("magnet:?xt=urn:tree:tiger:%1&dn=film.avi&xl=700&video=1")
                                          .arg(QString(39, QLatin1Char('V'))));
        js(QStringLiteral("sendMagnets()"));
        // Sending a video link to the player shows the window.
        QTRY_VERIFY(m_window->isVisible());
        const QString src = js(QStringLiteral("document.getElementById('fbvlc').nextSibling.getAttribute('src')")).toString();
        // Both ends are checked, so the dn, xl and video parts must follow the encoded xt in the
        // same order.
        QVERIFY2(src.startsWith(QLatin1String("http://127.0.0.1:9/play?auth_token=7&xt=urn%3Atree%3Atiger%3AVVV")) &&
                     src.endsWith(QLatin1String("&dn=film.avi&xl=700&video=1")),
                 qPrintable(src));
        // The player's container loses its hidden class once a video plays.
        QCOMPARE(js(QStringLiteral("$('#vlcplayer').hasClass('hidden')")).toBool(), false);
    }

    void closedPlayersMemoryGoesBackUnlessAVideoOpens_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("released");
        // released is true when the last step is a close; for example, open close open ends on an
        // open, so nothing is released.
        QTest::newRow("closed") << QStringLiteral("open close") << true;
        QTest::newRow("the next opened at once") << QStringLiteral("open close open") << false;
        QTest::newRow("the next closed too") << QStringLiteral("open close open close") << true;
    }

    // The page's player, the program's own media object, asks for the release of its memory
    // when closed; a video opened meanwhile puts the release off to its own close, as the
    // release holds up the GUI thread and the heap.
    void closedPlayersMemoryGoesBackUnlessAVideoOpens()
    {
        QFETCH(QString, steps);
        QFETCH(bool, released);
        open({QStringLiteral("--location"), m_page});
        // The window's MediaMemory is found as a child object and must exist.
        auto* memory = m_window->findChild<MediaMemory*>();
        QVERIFY(memory);
        QSignalSpy releases(memory, &MediaMemory::released);
        // An object of type application/x-fb-vlc becomes the program's media object, as its
        // version string shows next.
        js(QStringLiteral("var player = document.createElement('object'); player.type = 'application/x-fb-vlc';"
                          " document.body.appendChild(player);"));
        QTRY_COMPARE(js(QStringLiteral("String(player.version)")).toString(), QStringLiteral("HTML5 media 1.0"));
        // One script, as a user's close and open at once: no event of the program between them.
        QString script;
        // Each open becomes a play call and each close a playlist stop, so open close yields a
        // play followed by a stop.
        for (const QString& step : steps.split(QLatin1Char(' ')))
            script += step == QLatin1String("open") ? QStringLiteral("player.play('file:///nowhere/film.avi');")
                                                     : QStringLiteral("player.playlist.stop();");
        // All steps run in one evaluation, with no program event between them.
        js(script);
        // Whether a release is pending is known as soon as the script returns.
        QCOMPARE(memory->releasePending(), released);
        // The release signal never comes synchronously; it is emitted later from the event loop.
        QCOMPARE(releases.count(), 0);
        // Only a pending release is awaited, for up to 60 seconds.
        if (released)
            QTRY_COMPARE_WITH_TIMEOUT(releases.count(), 1, 60000);
    }

    void secondTreeRunsItsLibrariesInTheWebEngine()
    {
        // Its script libraries must run in this web engine: a library that throws leaves the
        // page without its templates.
        open({QStringLiteral("--location"), QStringLiteral("qrc:/child-src/index.html")});
        // The state element is missing until the page's templates run, so the empty string keeps
        // the comparison retrying until the expected text appears.
        QTRY_COMPARE(js(QStringLiteral("document.querySelector('#state .state') ? "
                                       "document.querySelector('#state .state').textContent : ''")).toString(),
                     QStringLiteral("Эта витрина работает только в своей программе-оболочке."));
        // Console messages go to the log box, so any script error shows up there.
        const QString log = m_window->logBox()->toPlainText();
        QVERIFY2(!log.contains(QLatin1String("Error")), qPrintable(log));
    }

    void pageSeesOnlyTheBridgeMembers()
    {
        open({QStringLiteral("--location"), m_page});
        // Each of these members must be reachable from the page.
        for (const char* member : {"onMagnetListReceived", "onUpdateAvaliable", "onUpdateUnvailable",
                                   "onUpdateFailed", "onWindowVisible", "update", "checkUpdate", "showWindow", "getUuid",
                                   "setRunOnStartup", "isRunOnStartupEnabled", "setTaskbarProgress"}) {
            QVERIFY2(js(QStringLiteral("typeof QuarnBrowser.%1").arg(QLatin1String(member))).toString()
                         != QLatin1String("undefined"),
                     member);
        }
        // Members inherited from the window and widget classes must stay hidden from the page.
        for (const char* member : {"close", "deleteLater", "setStyleSheet", "hide", "showFullScreen",
                                   "setWindowTitle", "messageReceivedSlot", "windowCloseRequestedSlot"}) {
            QVERIFY2(js(QStringLiteral("typeof QuarnBrowser.%1").arg(QLatin1String(member))).toString()
                         == QLatin1String("undefined"),
                     member);
        }
        // Thirteen keys: the twelve members listed above plus visible, read below.
        QCOMPARE(js(QStringLiteral("Object.keys(QuarnBrowser).length")).toInt(), 13);
        QCOMPARE(js(QStringLiteral("typeof __fullScreen.deleteLater")).toString(), QStringLiteral("undefined"));
        // The full-screen object shows the page only setFullScreen.
        QCOMPARE(js(QStringLiteral("Object.keys(__fullScreen).join()")).toString(), QStringLiteral("setFullScreen"));
        // The media memory object shows exactly these two members, in this order.
        QCOMPARE(js(QStringLiteral("Object.keys(__mediaMemory).join()")).toString(), QStringLiteral("playerStopped,playerOpened"));
        QCOMPARE(js(QStringLiteral("typeof window.__quarnExposed")).toString(), QStringLiteral("undefined"));
        // visible follows the window: true now, false after hide.
        QCOMPARE(js(QStringLiteral("QuarnBrowser.visible")).toBool(), true);
        m_window->hide();
        QCOMPARE(js(QStringLiteral("QuarnBrowser.visible")).toBool(), false);
        // Each bridge call from the page emits its signal exactly once.
        QSignalSpy update(m_window->bridge(), &QuarnBrowserBridge::update);
        QSignalSpy check(m_window->bridge(), &QuarnBrowserBridge::checkUpdate);
        js(QStringLiteral("QuarnBrowser.update(); QuarnBrowser.checkUpdate();"));
        QCOMPARE(update.count(), 1);
        QCOMPARE(check.count(), 1);
        emit m_window->bridge()->onUpdateAvaliable(QStringLiteral("3.2.5.0"));
    }

    void pageThatReplacesFunctionMethodsNeverGetsTheObjects()
    {
        open({QStringLiteral("--location"), m_page});
        QSignalSpy update(m_window->bridge(), &QuarnBrowserBridge::update);
        // The page keeps every receiver and argument that reaches the functions it put in
        // place of apply, call and bind, then calls every member it was given.
        const QString uuid = js(QStringLiteral(R"(
            var caught = [];
            var keep = function() {
                for (var i = 0; i < arguments.length; ++i)
                    if (arguments[i] && (typeof arguments[i] == "object" || typeof arguments[i] == "function"))
                        caught.push(arguments[i]);
            };
            Function.prototype.apply = function(t, a) { keep(this, t, a); };
            Function.prototype.call = function(t) { keep(this, t); };
            Function.prototype.bind = function(t) { keep(this, t); return this; };
            Array.prototype.forEach = function(f, t) { keep(this, f, t); };
            QuarnBrowser.onUpdateAvaliable.connect(function(v) { keep(this, v); });
            var uuid = QuarnBrowser.getUuid();
            QuarnBrowser.isRunOnStartupEnabled();
            QuarnBrowser.setTaskbarProgress(7);
            QuarnBrowser.showWindow();
            QuarnBrowser.update();
            __fullScreen.setFullScreen(false);
            uuid;
        )")).toString();
        // getUuid still returns the bridge's value even though apply, call and bind were replaced.
        QCOMPARE(uuid, m_window->bridge()->getUuid());
        // Reaches the page's handler, which keeps its receiver and argument.
        emit m_window->bridge()->onUpdateAvaliable(QStringLiteral("3.2.5.0"));
        // Calls deleteLater on every caught object that has one, and counts them.
        const QString deleted = js(QStringLiteral(R"(
            var deletable = 0;
            for (var i = 0; i < caught.length; ++i) {
                if (typeof caught[i].deleteLater == "function") {
                    caught[i].deleteLater();
                    ++deletable;
                }
            }
            deletable + " of " + caught.length;
        )")).toString();
        // No caught object had deleteLater, so the page never got hold of a Qt object.
        QVERIFY2(deleted.startsWith(QLatin1String("0 of ")), qPrintable(deleted));
        // The progress call still took effect despite the replaced functions.
        QCOMPARE(m_window->dockTile().progress(), 7);
        // update() from the page was counted exactly once.
        QCOMPARE(update.count(), 1);
        // Runs any deferred deletion now, so a deleteLater that had been queued would take effect
        // before the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The bridge still answers after the deferred deletions have been run.
        QCOMPARE(js(QStringLiteral("QuarnBrowser.getUuid()")).toString(), m_window->bridge()->getUuid());
    }

    void windowSurvivesTheLossOfItsScriptObjects()
    {
        open({QStringLiteral("--location"), m_page});
        QList<QPointer<QObject>> exposed;
        // Matched by class name; QPointer is used so a deleted object reads as null instead of
        // dangling.
        for (QObject* child : m_window->findChildren<QObject*>()) {
            const QByteArray type = child->metaObject()->className();
            if (type == "QuarnBrowserBridge" || type == "FullScreen")
                exposed << child;
        }
        // Exactly one bridge and one full-screen object are found.
        QCOMPARE(exposed.size(), 2);
        for (const QPointer<QObject>& object : exposed)
            delete object.data();
        // The next page gets them anew.
        QSignalSpy loaded(m_window->webView()->page(), &QWebPage::loadFinished);
        // Reloading must create the script objects again for the new page.
        js(QStringLiteral("location.reload()"));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(js(QStringLiteral("QuarnBrowser.getUuid()")).toString(), m_window->bridge()->getUuid());
        // Full screen works again through the newly created objects.
        QCOMPARE(js(QStringLiteral("document.body.requestFullScreen()")).toBool(), true);
        QTRY_VERIFY(m_window->isFullScreen());
        js(QStringLiteral("document.body.cancelFullScreen()"));
        QTRY_VERIFY(!m_window->isFullScreen());
    }

    void injectedFullScreenScripts()
    {
        open({QStringLiteral("--location"), m_page});
        const QRect normal = m_window->geometry();
        // document.fullScreen changes at once with the call, while the window's own state change
        // is awaited with QTRY.
        QCOMPARE(js(QStringLiteral("document.fullScreen")).toBool(), false);
        QCOMPARE(js(QStringLiteral("document.body.requestFullScreen()")).toBool(), true);
        QCOMPARE(js(QStringLiteral("document.fullScreen")).toBool(), true);
        QTRY_VERIFY(m_window->isFullScreen());
        QCOMPARE(js(QStringLiteral("document.body.cancelFullScreen()")).toBool(), true);
        QCOMPARE(js(QStringLiteral("document.fullScreen")).toBool(), false);
        QTRY_VERIFY(!m_window->isFullScreen());
        QTRY_COMPARE(m_window->geometry(), normal);
    }

    void injectedWindowFocusShowsTheWindow()
    {
        open({QStringLiteral("--location"), m_page});
        m_window->hide();
        // A page calling window.focus() shows the hidden window.
        js(QStringLiteral("window.focus()"));
        QTRY_VERIFY(m_window->isVisible());
    }

    void uuidIsMadeOnceAndKept()
    {
        open({QStringLiteral("--location"), m_page});
        const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        auto settings = AppSettings::open();
        // Two cases: no stored value, and a stored value that is not a uuid.
        for (const QVariant& stored : {QVariant(), QVariant(QStringLiteral("not a uuid"))}) {
            if (stored.isValid())
                settings->setValue(QStringLiteral("Uuid"), stored);
            else
                settings->remove(QStringLiteral("Uuid"));
            // Writes the change to storage before the page asks for the uuid.
            settings->sync();
            const QString uuid = js(QStringLiteral("QuarnBrowser.getUuid()")).toString();
            // A new uuid is made in lowercase 8-4-4-4-12 form.
            QVERIFY2(form.match(uuid).hasMatch(), qPrintable(uuid));
            QCOMPARE(m_window->bridge()->getUuid(), uuid);
            settings->sync();
            // The new value is stored, so the next request returns the same uuid.
            QCOMPARE(settings->value(QStringLiteral("Uuid")).toString(), uuid);
        }
        settings->setValue(QStringLiteral("Uuid"), QStringLiteral("{0E6B0B3A-55D3-4F5C-9F0B-8E51C1B2A001}"));
        settings->sync();
        // A stored uuid in braces and capitals is returned lowercase, without braces.
        QCOMPARE(m_window->bridge()->getUuid(), QStringLiteral("0e6b0b3a-55d3-4f5c-9f0b-8e51c1b2a001"));
    }

    void runOnStartupRoundTrip()
    {
        open({QStringLiteral("--location"), m_page});
        // The autostart entry sits under the environment's configuration home.
        const QString entry = m_env.configHome() + QStringLiteral("/autostart/Quarn3.desktop");
        QCOMPARE(js(QStringLiteral("QuarnBrowser.isRunOnStartupEnabled()")).toBool(), false);
        js(QStringLiteral("QuarnBrowser.setRunOnStartup(true)"));
        QVERIFY(QFile::exists(entry));
        QCOMPARE(js(QStringLiteral("QuarnBrowser.isRunOnStartupEnabled()")).toBool(), true);
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The Exec line must be exactly the program path, as a whole line.
        QVERIFY(file.readAll().contains("\nExec=" + ProgramPath::path().toUtf8() + '\n'));
        js(QStringLiteral("QuarnBrowser.setRunOnStartup(false)"));
        QVERIFY(!QFile::exists(entry));
        QCOMPARE(js(QStringLiteral("QuarnBrowser.isRunOnStartupEnabled()")).toBool(), false);
    }

    void taskbarProgressIsKept()
    {
        open({QStringLiteral("--location"), m_page});
        js(QStringLiteral("QuarnBrowser.setTaskbarProgress(42)"));
        QCOMPARE(m_window->dockTile().progress(), 42);
        m_window->showWindow();
        // Showing the window keeps the progress already set.
        QCOMPARE(m_window->dockTile().progress(), 42);
        js(QStringLiteral("QuarnBrowser.setTaskbarProgress(150)"));
        // Values above 100 are capped: 150 is kept as 100.
        QCOMPARE(m_window->dockTile().progress(), 100);
    }

    void consoleLineFormat()
    {
        // Times are zero-padded to hh:mm:ss, the message is quoted and followed by " at line N :
        // source".
        QCOMPARE(QuarnWebPage::consoleLine(QTime(9, 5, 7), QStringLiteral("m"), 12, QStringLiteral("qrc:/src/js/tams.js")),
                 QStringLiteral("09:05:07 \"m\" at line 12 : qrc:/src/js/tams.js"));
        open({QStringLiteral("--location"), m_page});
        js(QStringLiteral("console.log('hello there')"));
        const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \"hello there\" at line 1 : .*$"));
        QTRY_VERIFY2(line.match(m_window->logBox()->toPlainText()).hasMatch(),
                     qPrintable(m_window->logBox()->toPlainText()));
    }

    void visibilityIsReportedOnChange()
    {
        open({QStringLiteral("--location"), m_page});
        // Waits until the window is shown and not minimized, so the spy starts from a visible
        // state.
        QTRY_VERIFY(m_window->isVisible() && !m_window->isMinimized());
        QSignalSpy visible(m_window->bridge(), &QuarnBrowserBridge::onWindowVisible);
        m_window->showMinimized();
        QTRY_VERIFY(m_window->isMinimized());
        // A minimized window still counts as visible to Qt, but the page is told false.
        QVERIFY(m_window->isVisible());
        m_window->showMinimized();
        // Minimizing again adds no report: only changes are reported.
        QCOMPARE(visible.count(), 1);
        QCOMPARE(visible.at(0).at(0).toBool(), false);
        m_window->showWindow();
        QTRY_VERIFY(!m_window->isMinimized());
        QTRY_COMPARE(visible.count(), 2);
        QCOMPARE(visible.at(1).at(0).toBool(), true);
        m_window->hide();
        QTRY_COMPARE(visible.count(), 3);
        QCOMPARE(visible.at(2).at(0).toBool(), false);
        // The page received the same three reports, in the same order.
        QCOMPARE(js(QStringLiteral("visibility.slice(-3)")).toList(), (QVariantList{false, true, false}));
    }

    void openFolderButtonHandsTheFolderToTheDesktop()
    {
        QTemporaryDir downloads;
        // A folder name with non-ASCII letters, to check that the path reaches the desktop
        // unchanged.
        const QString folder = downloads.filePath(QStringLiteral("Мои загрузки"));
        QVERIFY(QDir().mkpath(folder));
        // File URLs go to openUrl() instead of a desktop program.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
        open({});
        // The page's ready handlers have run once the player is wired.
        QTRY_COMPARE(js(QStringLiteral("typeof QuarnPlayer.play")).toString(), QStringLiteral("function"));
        // The button opens Engine.status.downloadDir, so setting it here selects the folder.
        js(QStringLiteral("Engine.status = {downloadDir: '%1'}; document.getElementById('openFolder').click();").arg(folder));
        // The folder is handed over as a local file URL.
        QTRY_COMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
        // Removed so that later tests open file URLs as usual.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void clickedLinkOpensItsFinalAddress()
    {
        TestHttpServer server;
        // /go redirects to /there; /missing has no route.
        server.route("/go", {302, {qMakePair(QByteArray("Location"), QByteArray("/there"))}});
        server.route("/there", {200, {}});
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
        open({QStringLiteral("--location"), m_page});
        for (const QString& path : {QStringLiteral("/go"), QStringLiteral("/missing")}) {
            m_opened.clear();
            // Called through the meta-object by name; the URL is handed over before the call
            // returns, so the check below needs no retry.
            QMetaObject::invokeMethod(m_window.get(), "linkClickedSlot", Q_ARG(QUrl, QUrl(server.url(path))));
            // A redirect opens its final address, for example /go opens /there; /missing opens
            // itself.
            QCOMPARE(m_opened, (QList<QUrl>{QUrl(server.url(path == QLatin1String("/go") ? QStringLiteral("/there") : path))}));
        }
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

private:
    void open(const QStringList& arguments)
    {
        // The new window is built before the old one is released by the assignment.
        m_window = std::make_unique<Quarn3MainWindow>(arguments);
        QVERIFY(!m_window->startFailed());
    }

    QVariant js(const QString& script)
    {
        // Runs in the main frame; JavaScript arrays come back as lists, so toStringList() reads
        // the pages' magnet arrays.
        return m_window->webView()->page()->mainFrame()->evaluateJavaScript(script);
    }

    const GuiTestEnvironment& m_env;
    QTemporaryDir m_dir;
    // Path of TestPage, written once by initTestCase.
    QString m_page;
    std::unique_ptr<Quarn3MainWindow> m_window;
    // Filled by openUrl(); tests clear or compare it.
    QList<QUrl> m_opened;
};

QUARN_GUI_TEST_MAIN(Quarn3MainWindowTest)
#include "Quarn3MainWindowTest.moc"
