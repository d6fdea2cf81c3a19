// The whole product on loopback: the program's window with its web UI, the real engine
// plug-in, the test hub and eiskaltdcpp-daemon sharing small media files. Driven through
// the page's scripts as a user would: search, start the download, press play on the
// download before it is complete; the media element plays while the engine still fetches
// the file, from /play requests with byte ranges. The player's controls and the update
// notice are checked on the X screen, where screenshots are taken into the build folder's
// "artefacts".
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "EiskaltPeer.h"
#include "GuiTestEnvironment.h"
#include "GuiThreadWatchdog.h"
#include "MediaMemory.h"
#include "ProcessMemory.h"
#include "Quarn3MainWindow.h"
#include "QuarnBrowserBridge.h"
#include "ScreenPixels.h"
#include "StreamingNetworkAccess.h"
#include "TestFiles.h"
#include "TestHub.h"
#include "TestMedia.h"

namespace {

constexpr char OurNick[] = "quarn_user";
// The peer sends at most this many KiB a second, so the files take several seconds to
// arrive and playing starts long before they are complete. (A chunk must come at 200 KiB/s
// or more, or the engine drops the connection.)
constexpr int PeerUploadKiB = 400;
// Far more than any step on the GUI thread takes, far less than the test's time-out.
constexpr std::chrono::seconds GuiThreadStuckAfter{90};

// QtWebKit's own deadlock: the GUI thread waits inside a GStreamer state change (a seek or a
// pause) for the video sink, whose streaming thread waits inside QtWebKit for the GUI
// thread to take its frame.
bool isMediaLayerDeadlock(const std::string& guiThread, const std::vector<std::string>& others)
{
    const auto has = [](const std::string& stack, const char* frame) { return stack.find(frame) != std::string::npos; };
    return has(guiThread, "gst_element_change_state") && has(guiThread, "libQt5WebKit") &&
           std::any_of(others.begin(), others.end(), [&](const std::string& stack) {
               return has(stack, "pthread_cond_wait") && has(stack, "libQt5WebKit") && has(stack, "libgstbase");
           });
}

// Records the media element's requests of the engine's stream (read as the program's own
// network access reads them): the Range each asked for and the status each got.
class StreamRecorder : public StreamingNetworkAccess
{
public:
    using StreamingNetworkAccess::StreamingNetworkAccess;

    QStringList ranges;
    QList<int> statuses;
    qint64 received = 0;   // by the latest request
    // The stream's replies read all that comes, as fast as it comes.
    bool readWhole = false;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override
    {
        QNetworkReply* reply = StreamingNetworkAccess::createRequest(op, request, data);
        if (request.url().path().endsWith(QLatin1String("/play"))) {
            if (readWhole)
                reply->setReadBufferSize(0);
            ranges << QString::fromLatin1(request.rawHeader("Range"));
            received = 0;
            connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 bytes) {
                if (reply == latest)
                    received = bytes;
            });
            latest = reply;
            connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
                statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            });
        }
        return reply;
    }

private:
    const QNetworkReply* latest = nullptr;
};

}

class PlayWhileDownloadingTest : public QObject
{
    Q_OBJECT
public:
    explicit PlayWhileDownloadingTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void initTestCase();
    void playsAFileWhileItDownloads_data();
    void playsAFileWhileItDownloads();
    void closingThePlayerGivesItsMemoryBack();
    void aLargeFilmIsReadAsItPlays();
    void updateNoticeLeavesTheHeaderReadable();
    void cleanupTestCase();

private:
    QVariant js(const QString& script) { return m_window->webView()->page()->mainFrame()->evaluateJavaScript(script); }
    QString peerLog() const { return m_peers.empty() ? QString() : QString::fromStdString(m_peers.back()->log().substr(0, 2000)); }
    QString download(const QString& query, const QString& name);
    std::pair<qint64, qint64> downloaded(const QString& urn);
    void shoot(const QString& name);
    QRect screenBox(const QString& element);
    int litPixels(const QRect& box, int above);
    void click(const QString& element);
    void startPeer(const std::string& nick, const QString& share);

    const GuiTestEnvironment& m_env;
    QTemporaryDir m_box;
    TestHub m_hub;
    std::vector<std::unique_ptr<EiskaltPeer>> m_peers;
    std::unique_ptr<Quarn3MainWindow> m_window;
    StreamRecorder* m_recorder = nullptr;
};

void PlayWhileDownloadingTest::initTestCase()
{
    const QDir plugins(QStringLiteral(QUARN_BINARY_DIR "/browser/plugins"));
    if (plugins.entryList({QStringLiteral("*.so")}, QDir::Files).isEmpty())
        QSKIP("the engine plug-in is not built");
    if (!EiskaltPeer::isInstalled())
        QSKIP("eiskaltdcpp-daemon is not installed (scripts/packages/nmdc.txt)");
    QVERIFY(m_box.isValid());

    // Two peers, each sharing one file: a tone and a video.
    const QString tones = m_box.filePath(QStringLiteral("tones"));
    const QString videos = m_box.filePath(QStringLiteral("videos"));
    QVERIFY(QDir().mkpath(tones) && QDir().mkpath(videos));
    // Each takes a minute or more to arrive, half as long as it plays.
    QVERIFY(TestMedia::makeWav(tones + QStringLiteral("/tone.wav"), 120));
    QVERIFY(TestMedia::makeVideo(videos + QStringLiteral("/pictures.avi"), 120));
    QVERIFY(TestMedia::makeVideo(videos + QStringLiteral("/film.avi"), 480));
    for (const auto& [nick, share] : {std::pair{"tone_peer", tones}, std::pair{"video_peer", videos}}) {
        startPeer(nick, share);
        if (QTest::currentTestFailed())
            return;
    }

    // The engine's settings: our hub, active on loopback, ports of the system's choice.
    const QString conf = m_env.dataHome() + QStringLiteral("/tamsken/conf.xml");
    QVERIFY(writeWholeFile(conf, QStringLiteral(R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<Tamsken>
	<Settings>
		<BindAddress type="string">127.0.0.1</BindAddress>
		<HubHost type="string">127.0.0.1</HubHost>
		<HubPort type="int">%1</HubPort>
		<ConnectionMode type="string">active</ConnectionMode>
		<ExternalIp type="string">127.0.0.1</ExternalIp>
		<Nick type="string">%2</Nick>
		<TCPPort type="int">0</TCPPort>
		<UDPPort type="int">0</UDPPort>
		<HTTPPort type="int">0</HTTPPort>
	</Settings>
</Tamsken>
)").arg(m_hub.port()).arg(QLatin1String(OurNick)).toUtf8()));

    // As the program's main does: the plug-in folder before the first web view.
    qputenv("QTWEBKIT_PLUGIN_PATH", QByteArray(QUARN_BINARY_DIR "/browser/plugins"));
    m_window = std::make_unique<Quarn3MainWindow>(QStringList{});
    QVERIFY(!m_window->startFailed());
    m_window->resize(1100, 900);
    QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("typeof QuarnPlayer.play")).toString() == QLatin1String("function"),
                             20000);
    // Player events go to the log, for a failure to show where playing stopped.
    js(QStringLiteral("['MediaPlayerOpening', 'MediaPlayerBuffering', 'MediaPlayerPlaying', 'MediaPlayerPaused',"
                      " 'MediaPlayerStopped', 'MediaPlayerEndReached', 'MediaPlayerEncounteredError'].forEach(function (n) {"
                      " document.getElementById('fbvlc').addEventListener(n, function () { console.log('player ' + n + ' at ' +"
                      " document.getElementById('fbvlc').input.time); }, false); });"));
    // Replaced once the page has loaded: the old manager goes with the requests it carries.
    m_recorder = new StreamRecorder(m_window->webView()->page());
    m_window->webView()->page()->setNetworkAccessManager(m_recorder);

    // The page started the engine, which logged in to the hub.
    QTRY_VERIFY_WITH_TIMEOUT(m_hub.isOnline(OurNick), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("Engine.status ? Engine.status.hubConnection : ''")).toString(),
                              QStringLiteral("connected"), 60000);
    // Downloads go to a folder of the test, set as the settings dialog would.
    const QString downloads = m_box.filePath(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(downloads));
    QCOMPARE(js(QStringLiteral("Api.get('/settings/set', '&name=DownloadDirectory' + Api.param('value', '%1/'), {sync: true})"
                               ".status").arg(downloads)).toInt(), 200);
}

void PlayWhileDownloadingTest::playsAFileWhileItDownloads_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("name");
    // A sound after a video, to see that the video's picture goes.
    QTest::newRow("video") << QStringLiteral("pictures") << QStringLiteral("pictures.avi");
    QTest::newRow("WAV") << QStringLiteral("tone") << QStringLiteral("tone.wav");
}

void PlayWhileDownloadingTest::playsAFileWhileItDownloads()
{
    QFETCH(QString, query);
    QFETCH(QString, name);
    // QtWebKit 5.212 plays media with GStreamer, and a seek runs GStreamer's flushing seek
    // on the GUI thread: it once hung there, the streaming thread of the web engine's own
    // media element waiting on the GUI thread. Should it hang, the test says so at once.
    const GuiThreadWatchdog watchdog("the media layer's deadlock inside QtWebKit's GStreamer player "
                                     "(a seek or pause holds the GUI thread in GStreamer's state change while "
                                     "a streaming thread waits on the GUI thread) is the known cause",
                                     GuiThreadStuckAfter, isMediaLayerDeadlock);
    m_recorder->ranges.clear();
    m_recorder->statuses.clear();

    // Download it, then press play on its row while it is still arriving.
    const QString urn = download(query, name);
    QVERIFY(!urn.isEmpty());
    const QString rowId = urn.mid(QStringLiteral("urn:tree:tiger:").size());
    const QString row = QStringLiteral("$('#%1')").arg(rowId);
    js(row + QStringLiteral(".find('.play').click();"));
    QVERIFY(js(QStringLiteral("!$('#vlcplayer').hasClass('hidden')")).toBool());

    // The media element plays: its time runs on, while the engine has not got the whole file.
    const QString media = QStringLiteral("document.getElementById('fbvlc').nextSibling");
    QTRY_VERIFY2_WITH_TIMEOUT(js(media + QStringLiteral(".currentTime")).toDouble() > 1.5,
                              qPrintable(js(QStringLiteral("$('#vlcplayer').text() + ' ' + ") + media +
                                            QStringLiteral(".currentTime")).toString()),
                              60000);
    const auto [had, fileSize] = downloaded(urn);
    QVERIFY2(had < fileSize, qPrintable(QStringLiteral("%1 of %2 bytes").arg(had).arg(fileSize)));
    const double first = js(media + QStringLiteral(".currentTime")).toDouble();
    QTRY_VERIFY_WITH_TIMEOUT(js(media + QStringLiteral(".currentTime")).toDouble() > first + 1.0, 60000);
    QCOMPARE(js(QStringLiteral("$('#vlcTitle').text()")).toString(), name);
    // The download row counts its peer while data flows.
    QTRY_VERIFY_WITH_TIMEOUT(js(row + QStringLiteral(".find('.state').text()")).toString().startsWith(
                                 QStringLiteral("Загружается с 1 из 1")),
                             10000);
    shoot(QStringLiteral("e2e-playing-%1.png").arg(query));
    const int picture = litPixels(screenBox(media), 24);
    if (query == QLatin1String("pictures"))
        QVERIFY(picture > 10000);
    else
        QCOMPARE(picture, 0);

    // The buttons show their marks, drawn on any desktop whatever its fonts: every mark is
    // 16 pixels wide, and light pixels of it show on the dark button.
    for (const char* button : {"vlcFullscreen", "vlcPlay", "vlcMute"}) {
        const QString icon = QStringLiteral("$('#%1 svg.icon').filter(function () { return $(this).css('display') !== 'none'; })[0]")
                                 .arg(QLatin1String(button));
        const QString box = QStringLiteral("$('#%1')[0]").arg(QLatin1String(button));
        QVERIFY2(litPixels(screenBox(box), 160) > 20, button);
        QVERIFY2(js(box + QStringLiteral(".getBoundingClientRect().width")).toInt() >= 24, button);
        QCOMPARE(js(QStringLiteral("Math.round(%1.getBoundingClientRect().width)").arg(icon)).toInt(), 16);
    }
    // A click on play while playing pauses and shows the play mark; another plays and shows pause.
    QVERIFY(js(QStringLiteral("$('#vlcPlay').hasClass('playing')")).toBool());
    click(QStringLiteral("$('#vlcPlay')[0]"));
    QTRY_VERIFY_WITH_TIMEOUT(js(media + QStringLiteral(".paused")).toBool(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!js(QStringLiteral("$('#vlcPlay').hasClass('playing')")).toBool(), 60000);
    QCOMPARE(js(QStringLiteral("$('#vlcPlay .play-mark').css('display') + ' ' + $('#vlcPlay .pause-mark').css('display')")).toString(),
             QStringLiteral("inline none"));
    shoot(QStringLiteral("e2e-paused-%1.png").arg(query));
    click(QStringLiteral("$('#vlcPlay')[0]"));
    QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("$('#vlcPlay').hasClass('playing')")).toBool(), 60000);
    QVERIFY(!js(media + QStringLiteral(".paused")).toBool());

    // Full screen: the picture covers the window, and a mouse move brings the control bar
    // over it; it goes again once the mouse rests.
    click(QStringLiteral("$('#vlcFullscreen')[0]"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isFullScreen(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!js(QStringLiteral("$('#vlcplayer').hasClass('controls')")).toBool(), 60000);
    QCOMPARE(js(QStringLiteral("$(document.elementFromPoint(20, 20)).is('video')")).toBool(), true);
    QMouseEvent move(QEvent::MouseMove, QPointF(m_window->webView()->width() / 2, 40), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_window->webView(), &move);
    QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("$('#vlcplayer').hasClass('controls')")).toBool(), 60000);
    // The mouse rests on the bar while it is looked at: a loaded machine may take longer to
    // show it than the bar stays after a move elsewhere.
    const QPoint onBar = m_window->webView()->mapFromGlobal(screenBox(QStringLiteral("$('#vlcPlay')[0]")).center());
    QMouseEvent rest(QEvent::MouseMove, onBar, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_window->webView(), &rest);
    // On top of the picture: the bar is what a click at its buttons reaches.
    QCOMPARE(js(QStringLiteral("var r = $('#vlcPlay')[0].getBoundingClientRect();"
                               " $(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)).closest('#vlcPanel').length"))
                 .toInt(),
             1);
    QTRY_VERIFY_WITH_TIMEOUT(litPixels(screenBox(QStringLiteral("$('#vlcPlay')[0]")), 160) > 20, 60000);
    shoot(QStringLiteral("e2e-fullscreen-%1.png").arg(query));
    // The volume slider keeps the focus a click gave it; Esc still leaves full screen.
    click(QStringLiteral("$('#vlcVolume')[0]"));
    QCOMPARE(js(QStringLiteral("document.activeElement.id")).toString(), QStringLiteral("vlcVolume"));
    QMouseEvent away(QEvent::MouseMove, move.localPos(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_window->webView(), &away);
    QTRY_VERIFY_WITH_TIMEOUT(!js(QStringLiteral("$('#vlcplayer').hasClass('controls')")).toBool(), 60000);
    QTest::keyClick(m_window->webView(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isFullScreen(), 60000);
    QVERIFY(js(QStringLiteral("!$('#vlcplayer').hasClass('hidden')")).toBool());

    // The stream came from the engine's /play. A seek back asks it for the rest from there
    // by byte range, while the file is still arriving, and playing goes on from there.
    QVERIFY2(!m_recorder->ranges.isEmpty(), "no /play request");
    const int asked = m_recorder->ranges.size();
    // The time from before the seek would pass the checks below: the seek's own position
    // is the one "seeked" shows.
    js(media + QStringLiteral(".__seekedAt = -1; ") + media +
       QStringLiteral(".addEventListener('seeked', function () { this.__seekedAt = this.currentTime; }, false)"));
    js(media + QStringLiteral(".currentTime = 0.5"));
    QTRY_VERIFY2_WITH_TIMEOUT(!m_recorder->ranges.mid(asked).filter(QRegularExpression(QStringLiteral("^bytes=[1-9][0-9]*-"))).isEmpty(),
                              qPrintable(m_recorder->ranges.join(QLatin1Char('|'))), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_recorder->statuses.contains(206),
                              qPrintable(QString::number(m_recorder->statuses.value(0))), 60000);
    const QString seekState = QStringLiteral("[%1.__seekedAt, %1.currentTime, %1.ended, $('#vlcplayer').text()].join(' ')").arg(media);
    QTRY_VERIFY2_WITH_TIMEOUT(js(media + QStringLiteral(".__seekedAt >= 0 && ") + media + QStringLiteral(".__seekedAt < 1.0")).toBool(),
                              qPrintable(js(seekState).toString()), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(js(media + QStringLiteral(".currentTime > 1.0 && !") + media + QStringLiteral(".ended")).toBool(),
                              qPrintable(js(seekState).toString()), 60000);

    // The smallest window keeps the whole player in view, its control bar too.
    const QSize size = m_window->size();
    m_window->resize(m_window->minimumSize());
    QTRY_COMPARE(m_window->height(), 520);
    QTRY_VERIFY2_WITH_TIMEOUT(js(QStringLiteral("var r = $('#vlcPanel')[0].getBoundingClientRect(); r.top >= 0 && r.bottom <= window.innerHeight")).toBool(),
                              qPrintable(js(QStringLiteral("var r = $('#vlcPanel')[0].getBoundingClientRect(); [r.top, r.bottom, window.innerHeight].join()")).toString()),
                              5000);
    shoot(QStringLiteral("e2e-smallest-window-%1.png").arg(query));
    m_window->resize(size);

    // After a click on the volume slider, Space pauses without scrolling the page; Esc closes
    // the player and stops the stream.
    click(QStringLiteral("$('#vlcVolume')[0]"));
    const int scrolled = js(QStringLiteral("window.scrollY")).toInt();
    QTest::keyClick(m_window->webView(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(js(media + QStringLiteral(".paused")).toBool(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!js(QStringLiteral("$('#vlcPlay').hasClass('playing')")).toBool(), 60000);
    QCOMPARE(js(QStringLiteral("window.scrollY")).toInt(), scrolled);
    QTest::keyClick(m_window->webView(), Qt::Key_Escape);
    QVERIFY(js(QStringLiteral("$('#vlcplayer').hasClass('hidden')")).toBool());
    QCOMPARE(js(QStringLiteral("document.getElementById('fbvlc').input.state")).toInt(), 5);

    // The download and the search go, as the user would clear them: a loaded machine plays
    // slowly, and the download may have arrived whole meanwhile.
    const int deleted = js(QStringLiteral("Api.get('downloads/del', Api.param('xt', '%1'), {sync: true}).status").arg(urn)).toInt();
    if (deleted == 404)
        QCOMPARE(js(QStringLiteral("Api.get('downloads/completed/del', Api.param('xt', '%1'), {sync: true}).status").arg(urn)).toInt(), 200);
    else
        QCOMPARE(deleted, 200);
    js(QStringLiteral("$('#searchTabs li.active .close').click()"));
}

// Each open of the player streams the part of the file downloaded so far; closing the
// player gives back what that took, however many films the user previews.
void PlayWhileDownloadingTest::closingThePlayerGivesItsMemoryBack()
{
    const GuiThreadWatchdog watchdog("the media layer's deadlock inside QtWebKit's GStreamer player is the known cause",
                                     GuiThreadStuckAfter, isMediaLayerDeadlock);
    auto* memory = m_window->findChild<MediaMemory*>();
    QVERIFY(memory);
    QSignalSpy released(memory, &MediaMemory::released);
    const QString urn = download(QStringLiteral("film"), QStringLiteral("film.avi"));
    QVERIFY(!urn.isEmpty());
    const QString row = QStringLiteral("$('#%1')").arg(urn.mid(QStringLiteral("urn:tree:tiger:").size()));
    const QString media = QStringLiteral("document.getElementById('fbvlc').nextSibling");
    // A player reads its stream as it plays: here each reads all it can at once, so that
    // ten short previews hold much of the stream, and that must go back too.
    m_recorder->readWhole = true;
    const auto readAsItPlays = qScopeGuard([this] { m_recorder->readWhole = false; });
    // Plays until the player has read (nearly) all the engine had of the file, then closes it.
    const auto preview = [&] {
        const qint64 had = downloaded(urn).first;
        js(row + QStringLiteral(".find('.play').click();"));
        QTRY_VERIFY_WITH_TIMEOUT(js(media + QStringLiteral(".currentTime")).toDouble() > 1.5, 60000);
        QVERIFY2(!memory->releasePending(), "the release asked for by the close before waits on the playing video");
        QTRY_VERIFY2_WITH_TIMEOUT(m_recorder->received >= had / 10 * 9,
                                  qPrintable(QStringLiteral("%1 of %2 bytes").arg(m_recorder->received).arg(had)), 60000);
        js(QStringLiteral("$(document).trigger($.Event('keydown', {keyCode: 27, which: 27}))"));
        QVERIFY(js(QStringLiteral("$('#vlcplayer').hasClass('hidden')")).toBool());
    };
    // The first open loads the media libraries.
    preview();
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(released.count() == 1, 60000);
    const size_t before = rssKiB();
    // Each close's release would still be pending when the next video opens, however
    // slowly the machine plays: the open puts it off.
    memory->setSettleTime(std::chrono::minutes(10));
    for (int i = 0; i < 10 && !QTest::currentTestFailed(); ++i)
        preview();
    if (QTest::currentTestFailed())
        return;
    // The last close put the release off again: the next one covers every preview.
    QCOMPARE(released.count(), 1);
    QVERIFY(memory->releasePending());
    const int releasedBefore = released.count();
    memory->setSettleTime(std::chrono::seconds(2));
    const auto [had, size] = downloaded(urn);
    QVERIFY2(had < size, "the file arrived whole: the previews played no download");
    QTRY_VERIFY_WITH_TIMEOUT(released.count() > releasedBefore, 60000);
    const size_t after = rssKiB();
    qInfo() << "resident memory:" << before / 1024 << "MiB before the previews," << after / 1024 << "MiB after";
    // Ten previews read 150 to 220 MiB of stream here, and without the release the process
    // kept 30 to 50 MiB of it; users should not see the process grow by 30 MiB.
    constexpr size_t BoundKiB = 20 * 1024;
    QVERIFY2(after <= before + BoundKiB, qPrintable(QStringLiteral("%1 MiB before, %2 MiB after").arg(before / 1024).arg(after / 1024)));
    QCOMPARE(js(QStringLiteral("Api.get('downloads/del', Api.param('xt', '%1'), {sync: true}).status").arg(urn)).toInt(), 200);
    js(QStringLiteral("$('#searchTabs li.active .close').click()"));
}

// A film the engine has whole, larger than the program may grow by: the player reads it
// as it plays, a little ahead, and TCP holds the engine's stream back meanwhile, paused
// too. Opened by a play link; playing on after a pause and seeking near the end work.
// bench/stream-memory-probe.sh runs it with a 2 GB film, minutes of play and a long pause
// (QUARN_FILM_FRAMES, QUARN_FILM_PLAY_S, QUARN_FILM_PAUSE_S).
void PlayWhileDownloadingTest::aLargeFilmIsReadAsItPlays()
{
    const GuiThreadWatchdog watchdog("the media layer's deadlock inside QtWebKit's GStreamer player is the known cause",
                                     GuiThreadStuckAfter, isMediaLayerDeadlock);
    const auto setting = [](const char* name, int usual) {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue(name, &ok);
        return ok && value > 0 ? value : usual;
    };
    // About 300 MB, 80 seconds of film, by default; it goes with the test's folder.
    const int frames = setting("QUARN_FILM_FRAMES", 640);
    const int playSeconds = setting("QUARN_FILM_PLAY_S", 3);
    // Long enough for a reader without bound to take the whole film (it took 100 MB a
    // second and more).
    const int pauseSeconds = setting("QUARN_FILM_PAUSE_S", 10);
    const QString film = m_box.filePath(QStringLiteral("large.avi"));
    QVERIFY(TestMedia::makeMjpegVideo(film, frames));
    const qint64 size = QFileInfo(film).size();
    const QString tth = QString::fromStdString(rhashTTH(film.toStdString()));
    QCOMPARE(js(QStringLiteral("Api.get('share/add', Api.param('name', 'large') + Api.param('path', '%1') + Api.param('tth', '%2'),"
                               " {sync: true}).status").arg(film, tth)).toInt(),
             200);
    m_recorder->ranges.clear();
    m_recorder->statuses.clear();
    // The growth the program may show, whatever the film's size.
    constexpr size_t GrowthKiB = 150 * 1024;
    const size_t before = rssKiB();
    size_t peak = before;
    const auto sample = [&] {
        peak = std::max(peak, rssKiB());
        return true;
    };
    const auto growth = [&] { return QStringLiteral("%1 MiB before the open, %2 MiB").arg(before / 1024).arg(peak / 1024); };
    const QString media = QStringLiteral("document.getElementById('fbvlc').nextSibling");
    const auto time = [&] { return js(media + QStringLiteral(".currentTime")).toDouble(); };

    // Figures for the probe's report; the test checks what it counts.
    QElapsedTimer clock;
    clock.start();
    qint64 readBy10s = -1;
    QObject figures;
    QTimer::singleShot(10000, &figures, [&] { readBy10s = m_recorder->received; });
    js(QStringLiteral("receiveMagnets(['magnet:?xt=urn:tree:tiger:%1&xl=%2&dn=large.avi&video=1']); sendMagnets();").arg(tth).arg(size));
    QTRY_VERIFY_WITH_TIMEOUT(sample() && time() > 1.0, 60000);
    qInfo() << "playing" << clock.elapsed() << "ms after the open";
    while (time() < playSeconds && !js(media + QStringLiteral(".ended")).toBool()) {
        QTest::qWait(500);
        sample();
        QVERIFY2(clock.elapsed() < (playSeconds + 120) * 1000LL, qPrintable(QString::number(time())));
    }
    QVERIFY2(peak <= before + GrowthKiB, qPrintable(growth()));
    click(QStringLiteral("$('#vlcPlay')[0]"));
    QTRY_VERIFY_WITH_TIMEOUT(js(media + QStringLiteral(".paused")).toBool(), 60000);
    for (int i = 0; i < pauseSeconds * 2; ++i) {
        QTest::qWait(500);
        sample();
    }
    const double pausedAt = time();
    const qint64 read = m_recorder->received;
    qInfo() << "paused at" << pausedAt << "s of film having read" << read / 1000000 << "MB of" << size / 1000000
            << "MB; /play had sent" << readBy10s / 1000000 << "MB by 10 s after the open; resident memory"
            << before / 1024 << "MiB before the open," << peak / 1024 << "MiB at most";
    // What the film up to the position takes, and a little ahead.
    QVERIFY2(read < qint64(pausedAt / (frames / 8.0) * size) + 100000000,
             qPrintable(QStringLiteral("%1 of %2 bytes read at %3 s").arg(read).arg(size).arg(pausedAt)));
    QVERIFY2(peak <= before + GrowthKiB, qPrintable(growth()));

    // Plays on from there, on the same stream.
    const int asked = m_recorder->ranges.size();
    click(QStringLiteral("$('#vlcPlay')[0]"));
    QTRY_VERIFY_WITH_TIMEOUT(sample() && time() > pausedAt + 1.0, 60000);
    qInfo() << "requests of the stream after the pause:" << m_recorder->ranges.mid(asked);

    // Near the end: the player asks for the rest by range and plays on from there.
    js(media + QStringLiteral(".__seekedAt = -1; ") + media +
       QStringLiteral(".addEventListener('seeked', function () { this.__seekedAt = this.currentTime; }, false)"));
    clock.restart();
    js(media + QStringLiteral(".currentTime = ") + media + QStringLiteral(".duration * 0.9"));
    const QString seekState = QStringLiteral("[%1.__seekedAt, %1.currentTime, %1.duration, %1.paused, $('#vlcplayer').text()].join(' ')").arg(media);
    QTRY_VERIFY2_WITH_TIMEOUT(sample() && js(QStringLiteral("%1.__seekedAt >= %1.duration * 0.85").arg(media)).toBool(),
                              qPrintable(js(seekState).toString()), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(sample() && js(QStringLiteral("!%1.paused && %1.currentTime > %1.__seekedAt + 0.5").arg(media)).toBool(),
                              qPrintable(js(seekState).toString()), 60000);
    qInfo() << "the seek to 90 % played on" << clock.elapsed() << "ms after it was asked for; resident memory at most"
            << peak / 1024 << "MiB";
    QVERIFY2(!m_recorder->ranges.filter(QRegularExpression(QStringLiteral("^bytes=[1-9][0-9]{8,}-"))).isEmpty(),
             qPrintable(m_recorder->ranges.join(QLatin1Char('|'))));
    QVERIFY2(peak <= before + GrowthKiB, qPrintable(growth()));

    js(QStringLiteral("$(document).trigger($.Event('keydown', {keyCode: 27, which: 27}))"));
    QVERIFY(js(QStringLiteral("$('#vlcplayer').hasClass('hidden')")).toBool());
    QCOMPARE(js(QStringLiteral("Api.get('share/del', Api.param('name', 'large'), {sync: true}).status")).toInt(), 200);
    QVERIFY(QFile::remove(film));
}

void PlayWhileDownloadingTest::updateNoticeLeavesTheHeaderReadable()
{
    // The narrowest window, with the engine's speeds and mode in the header.
    m_window->resize(m_window->minimumSize());
    QTRY_COMPARE(m_window->width(), 780);
    QTRY_VERIFY(js(QStringLiteral("$('#hubMode').text()")).toString() == QStringLiteral("активный"));
    QTRY_COMPARE(js(QStringLiteral("$('#downloadsCount').text()")).toString(), QStringLiteral("0"));
    emit m_window->bridge()->onUpdateAvaliable(QStringLiteral("3.2.5.0"));
    QTRY_VERIFY(js(QStringLiteral("!$('#updNotice').hasClass('hidden')")).toBool());
    shoot(QStringLiteral("e2e-update-notice.png"));
    QVERIFY(js(QStringLiteral("$('#updNotice')[0].getBoundingClientRect().width")).toInt() > 100);
    // The header's elements that the notice overlaps: none.
    QCOMPARE(js(QStringLiteral(
                    "var notice = $('#updNotice')[0].getBoundingClientRect();"
                    "['downloadSpeed', 'uploadSpeed', 'hubMode', 'tuneLink', 'checkUpdate', 'tab1', 'tab3', 'tab4'].filter(function (id) {"
                    "  var r = document.getElementById(id).getBoundingClientRect();"
                    "  return r.left < notice.right && notice.left < r.right && r.top < notice.bottom && notice.top < r.bottom;"
                    "}).join()"))
                 .toString(),
             QString());
}

void PlayWhileDownloadingTest::cleanupTestCase()
{
    m_window.reset();
    m_peers.clear();
}

void PlayWhileDownloadingTest::startPeer(const std::string& nick, const QString& share)
{
    auto peer = std::make_unique<EiskaltPeer>(m_box.filePath(QString::fromStdString(nick)).toStdString(), nick);
    std::string why;
    QVERIFY2(peer->waitReady(why, [] { QCoreApplication::processEvents(); }), why.c_str());
    const std::pair<std::string, std::string> peerSettings[] = {
        {"RequireTLS", "0"}, {"HashingStartDelay", "0"}, {"EnableThrottle", "1"},
        {"MaxUploadSpeedMain", std::to_string(PeerUploadKiB)}};
    for (const auto& [key, value] : peerSettings)
        peer->call("settings.getset", "{\"key\":\"" + key + "\",\"value\":\"" + value + "\"}");
    peer->call("share.add", "{\"directory\":" + EiskaltPeer::quote(share.toStdString() + "/") + ",\"virtname\":\"media\"}");
    peer->call("share.refresh");
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            const std::string shares = peer->call("share.list", "{\"separator\":\";\"}");
            return shares.find(";media;") != std::string::npos && shares.find(";0 B;") == std::string::npos;
        }(),
        peer->log().substr(0, 2000).c_str(), 30000);
    const std::string hubUrl = "dchub://127.0.0.1:" + std::to_string(m_hub.port());
    peer->call("hub.add", "{\"huburl\":" + EiskaltPeer::quote(hubUrl) + ",\"enc\":\"\"}");
    QTRY_VERIFY2_WITH_TIMEOUT(m_hub.isOnline(nick), peer->log().substr(0, 2000).c_str(), 60000);
    m_peers.push_back(std::move(peer));
}

// Searches from the search tab's form, downloads the result of that name and waits for its
// row's play button; the file's URN, empty on failure.
QString PlayWhileDownloadingTest::download(const QString& query, const QString& name)
{
    js(QStringLiteral("$('#tab4').click(); $('#searchQuery').val('%1'); $('#searchForm').submit();").arg(query));
    const QString resultRow = QStringLiteral("$('#searchResults .search:not(.hidden) tbody tr').filter(function () {"
                                             " return $(this).find('a.get').text() === '%1'; })")
                                  .arg(name);
    // The engine spaces the searches it sends to the hub, the download's source searches
    // among them: the answer may take a few rounds.
    [&] {
        QTRY_VERIFY2_WITH_TIMEOUT(js(resultRow + QStringLiteral(".length")).toInt() == 1,
                                  qPrintable(js(QStringLiteral("$('#searchResults').text()")).toString()), 150000);
    }();
    const QString urn = js(resultRow + QStringLiteral(".data('result').urn")).toString();
    const QString rowId = urn.mid(QStringLiteral("urn:tree:tiger:").size());
    if (QTest::currentTestFailed() || rowId.size() != 39)
        return {};
    shoot(QStringLiteral("e2e-search-%1.png").arg(query));
    js(resultRow + QStringLiteral(".find('a.get').click(); $('#tab1').click();"));
    const QString row = QStringLiteral("$('#%1')").arg(rowId);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(js(row + QStringLiteral(".find('.play:not(.hidden)').length")).toInt() == 1, 60000); }();
    return QTest::currentTestFailed() ? QString() : urn;
}

// How much of a download the engine has, and its size, from its list.
std::pair<qint64, qint64> PlayWhileDownloadingTest::downloaded(const QString& urn)
{
    const QString list = js(QStringLiteral("$.ajax({url: Api.url('downloads/list'), async: false, dataType: 'text'}).responseText")).toString();
    const int entry = list.indexOf(urn.mid(QStringLiteral("urn:tree:tiger:").size()));
    if (entry < 0)
        return {-1, -1};
    const auto field = [&](const QString& tag) {
        const int from = list.indexOf(QLatin1Char('<') + tag + QLatin1Char('>'), entry) + tag.size() + 2;
        return list.mid(from, list.indexOf(QLatin1Char('<'), from) - from).toLongLong();
    };
    return {field(QStringLiteral("Downloaded")), field(QStringLiteral("Size"))};
}

// The X screen, where the video shows (the window's own painting may differ), kept in the
// build folder's "artefacts".
void PlayWhileDownloadingTest::shoot(const QString& name)
{
    QDir().mkpath(QStringLiteral(QUARN3_ARTEFACTS_DIR));
    ScreenPixels::grab().copy(m_window->frameGeometry()).save(QStringLiteral(QUARN3_ARTEFACTS_DIR "/") + name);
    qInfo().noquote() << "screenshot:" << QStringLiteral(QUARN3_ARTEFACTS_DIR "/") + name;
}

// Where an element of the page is on the screen.
QRect PlayWhileDownloadingTest::screenBox(const QString& element)
{
    const QStringList r = js(QStringLiteral("var r = %1.getBoundingClientRect(); [r.left, r.top, r.width, r.height].join()").arg(element))
                              .toString()
                              .split(QLatin1Char(','));
    const QPoint origin = m_window->webView()->mapToGlobal(QPoint(0, 0));
    return {origin.x() + qRound(r.value(0).toDouble()), origin.y() + qRound(r.value(1).toDouble()),
            qRound(r.value(2).toDouble()), qRound(r.value(3).toDouble())};
}

// Pixels of a box of the screen with a channel above `above`.
int PlayWhileDownloadingTest::litPixels(const QRect& box, int above)
{
    return ScreenPixels::lit(ScreenPixels::grab(), box, above);
}

// A mouse click at the middle of an element, as the user's.
void PlayWhileDownloadingTest::click(const QString& element)
{
    const QRect box = screenBox(element);
    QTest::mouseClick(m_window->webView(), Qt::LeftButton, Qt::NoModifier, m_window->webView()->mapFromGlobal(box.center()));
}

QUARN_GUI_TEST_MAIN(PlayWhileDownloadingTest)
#include "PlayWhileDownloadingTest.moc"
