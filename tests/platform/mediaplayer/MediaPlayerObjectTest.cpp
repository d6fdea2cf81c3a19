// The media-player object over a <video> element in QtWebKit: the members the pages use,
// their events and states, with real media played by GStreamer.
#include <QDir>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "ScreenPixels.h"
#include "TestFiles.h"
#include "TestMedia.h"
#include "mediaplayer/MediaPlayerLayer.h"

namespace {

// Records every event of the player as "name@state".
const char Page[] = R"(<html><head><title>player</title></head><body>
<object type="application/x-fb-vlc" id="v" width="320" height="240"><param name="src" value=""></object>
<script>
var events = [];
var v = document.getElementById("v");
["MediaPlayerOpening", "MediaPlayerBuffering", "MediaPlayerPlaying", "MediaPlayerPaused", "MediaPlayerStopped",
 "MediaPlayerEndReached", "MediaPlayerEncounteredError"].forEach(function (name) {
    v.addEventListener(name, function () { events.push(name + "@" + v.input.state); }, false);
});
var times = 0;
v.addEventListener("MediaPlayerTimeChanged", function () { times += 1; }, false);
function saw(name) { return events.some(function (e) { return e.indexOf(name + "@") === 0; }); }
</script></body></html>)";

}

class MediaPlayerObjectTest : public QObject
{
    Q_OBJECT
public:
    explicit MediaPlayerObjectTest(const GuiTestEnvironment&) {}

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(TestMedia::makeWav(m_dir.filePath(QStringLiteral("tone.wav")), 2));
        QVERIFY(TestMedia::makeVideo(m_dir.filePath(QStringLiteral("pictures.avi")), 2));
        QVERIFY(writeWholeFile(m_dir.filePath(QStringLiteral("page.html")), Page));
    }

    void init()
    {
        m_view = std::make_unique<QWebView>();
        m_view->resize(400, 300);
        connect(m_view->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, [this] {
            m_view->page()->mainFrame()->evaluateJavaScript(MediaPlayerLayer::script());
        });
        m_view->show();
        QSignalSpy loaded(m_view.get(), &QWebView::loadFinished);
        m_view->load(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("page.html"))));
        QVERIFY(loaded.wait(20000));
    }

    void cleanup() { m_view.reset(); }

    void objectGetsThePlayerMembersOverAVideoElement()
    {
        QCOMPARE(js("v.version").toString(), QStringLiteral("HTML5 media 1.0"));
        QCOMPARE(js("v.nextSibling.nodeName").toString(), QStringLiteral("VIDEO"));
        QCOMPARE(js("v.style.display").toString(), QStringLiteral("none"));
        QCOMPARE(js("[v.input.state, v.input.time, v.input.length, v.playlist.isPlaying].join()").toString(),
                 QStringLiteral("0,0,0,false"));
        // Volume runs to 200 as the plug-in's does; the element plays up to its full volume.
        QCOMPARE(js("v.audio.volume = 50; [v.audio.volume, v.nextSibling.volume].join()").toString(),
                 QStringLiteral("50,0.5"));
        QCOMPARE(js("v.audio.volume = 300; [v.audio.volume, v.nextSibling.volume].join()").toString(),
                 QStringLiteral("200,1"));
        QCOMPARE(js("v.audio.mute = true; [v.audio.mute, v.nextSibling.muted].join()").toString(),
                 QStringLiteral("true,true"));
        // Nothing to de-interlace: both calls are accepted and change nothing.
        QCOMPARE(js("v.video.deinterlace.enable('blend'); v.video.deinterlace.disable(); 'ok'").toString(),
                 QStringLiteral("ok"));
        QCOMPARE(js("v.mediaDescription.title").toString(), QString());
        // Stopping or toggling an empty player does nothing and sends nothing.
        QCOMPARE(js("v.playlist.stop(); v.playlist.togglePause(); events.length").toInt(), 0);
    }

    void playsPausesAndReachesTheEnd_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("lengthMs");
        QTest::newRow("WAV") << QStringLiteral("tone.wav") << 2000;
        QTest::newRow("MPEG-4 video in AVI") << QStringLiteral("pictures.avi") << 2000;
    }

    void playsPausesAndReachesTheEnd()
    {
        QFETCH(QString, file);
        QFETCH(int, lengthMs);
        js(QStringLiteral("v.audio.volume = 0; v.playlist.add('%1'); v.playlist.play();").arg(file));
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerPlaying')").toBool(), qPrintable(events()), 15000);
        QVERIFY2(events().startsWith(QLatin1String("MediaPlayerOpening@1")), qPrintable(events()));
        QVERIFY(qAbs(js("v.input.length").toInt() - lengthMs) < 200);
        QTRY_VERIFY_WITH_TIMEOUT(js("v.input.time").toInt() > 100, 10000);
        QCOMPARE(js("[v.input.state, v.playlist.isPlaying].join()").toString(), QStringLiteral("3,true"));

        js("v.playlist.togglePause()");
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerPaused')").toBool(), qPrintable(events()), 10000);
        QCOMPARE(js("[v.input.state, v.playlist.isPlaying].join()").toString(), QStringLiteral("4,false"));
        const int pausedAt = js("v.input.time").toInt();
        QTest::qWait(300);
        QCOMPARE(js("v.input.time").toInt(), pausedAt);

        js("v.playlist.togglePause(); v.input.position = 0.9;");
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerEndReached')").toBool(), qPrintable(events()), 15000);
        QCOMPARE(js("v.input.state").toInt(), 6);
        QVERIFY(js("times").toInt() > 0);
        QVERIFY2(!js("saw('MediaPlayerEncounteredError')").toBool(), qPrintable(events()));
    }

    void stopAndErrorsReachThePage()
    {
        js("v.play('tone.wav')");
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerPlaying')").toBool(), qPrintable(events()), 15000);
        js("v.playlist.stop()");
        QCOMPARE(js("events[events.length - 1]").toString(), QStringLiteral("MediaPlayerStopped@5"));
        QCOMPARE(js("[v.input.time, v.playlist.isPlaying].join()").toString(), QStringLiteral("0,false"));
        QTest::qWait(300);
        QCOMPARE(js("events[events.length - 1]").toString(), QStringLiteral("MediaPlayerStopped@5"));

        js("v.playlist.clear(); v.playlist.add('missing.wav'); v.playlist.play();");
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerEncounteredError')").toBool(), qPrintable(events()), 15000);
        QCOMPARE(js("v.input.state").toInt(), 7);
    }

    // A sound after a video must not play under the video's last picture, however the
    // video was left.
    void soundAfterVideoLeavesNoPicture_data()
    {
        QTest::addColumn<QString>("leave");
        QTest::addColumn<QString>("left");
        QTest::newRow("playing") << QString() << QString();
        QTest::newRow("paused") << QStringLiteral("v.playlist.togglePause()") << QStringLiteral("MediaPlayerPaused");
        QTest::newRow("stopped") << QStringLiteral("v.playlist.stop()") << QStringLiteral("MediaPlayerStopped");
        QTest::newRow("at its end") << QStringLiteral("v.input.position = 0.99") << QStringLiteral("MediaPlayerEndReached");
    }

    void soundAfterVideoLeavesNoPicture()
    {
        QFETCH(QString, leave);
        QFETCH(QString, left);
        js("v.audio.volume = 0; v.play('pictures.avi')");
        QTRY_VERIFY2_WITH_TIMEOUT(js("v.input.time").toInt() > 200, qPrintable(events()), 15000);
        QVERIFY(litPixels() > 1000);
        js(leave);
        if (!left.isEmpty())
            QTRY_VERIFY2_WITH_TIMEOUT(js(QStringLiteral("saw('%1')").arg(left)).toBool(), qPrintable(events()), 15000);

        js("events = []; v.play('tone.wav')");
        QTRY_VERIFY2_WITH_TIMEOUT(js("v.input.time").toInt() > 200, qPrintable(events()), 15000);
        // The screen, not the widget's own painting: only the screen showed the old picture.
        QDir().mkpath(QStringLiteral(QUARN_BINARY_DIR "/artefacts"));
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        ScreenPixels::grab()
            .copy(m_view->geometry())
            .save(QStringLiteral(QUARN_BINARY_DIR "/artefacts/mediaplayer-sound-after-video-%1.png").arg(tag));
        QCOMPARE(litPixels(), 0);
        // One element in the object's place, as loud as the last, and nothing heard from the old one.
        QCOMPARE(js("[document.getElementsByTagName('video').length, v.nextSibling.nodeName, v.nextSibling.volume,"
                    " v.nextSibling.getBoundingClientRect().width].join()").toString(),
                 QStringLiteral("1,VIDEO,0,320"));
        QVERIFY2(events().startsWith(QLatin1String("MediaPlayerOpening@1")) && !events().contains(QLatin1String("Error")) &&
                     !events().contains(QLatin1String("Stopped")),
                 qPrintable(events()));
    }

    void fullScreenCoversThePageAndObjectsMadeLaterAreTakenOver()
    {
        js("v.video.fullscreen = true");
        QCOMPARE(js("[v.video.fullscreen, v.nextSibling.style.position].join()").toString(), QStringLiteral("true,fixed"));
        js("v.video.fullscreen = false");
        QCOMPARE(js("[v.video.fullscreen, v.nextSibling.style.position, v.nextSibling.style.width].join()").toString(),
                 QStringLiteral("false,,320px"));

        // The pre-roll player is made by script and thrown away with its box.
        js("var box = document.createElement('div'); box.id = 'box'; document.body.appendChild(box);"
           "box.innerHTML = '<object type=\"application/x-fb-vlc\" width=\"100%\"></object>';");
        QTRY_COMPARE(js("String(box.firstChild.version)").toString(), QStringLiteral("HTML5 media 1.0"));
        QCOMPARE(js("box.getElementsByTagName('video').length").toInt(), 1);
        js("box.firstChild.play('tone.wav'); document.body.removeChild(box);");
        QTRY_COMPARE(js("box.getElementsByTagName('video').length").toInt(), 0);
        // Another type is not touched.
        js("var other = document.createElement('object'); other.type = 'application/x-other';"
           "document.body.appendChild(other);");
        QTest::qWait(100);
        QCOMPARE(js("typeof other.playlist").toString(), QStringLiteral("undefined"));
    }

    // A 4:3 video keeps its shape in a wider box, with black bars at its sides: while it plays
    // and once it is at its end (the engine then forgets the picture's size), in the page and
    // in full screen, and back in the page after full screen.
    void pictureKeepsItsShape_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("in the page") << false;
        QTest::newRow("in full screen, then back in the page") << true;
    }

    void pictureKeepsItsShape()
    {
        QFETCH(bool, fullScreen);
        // The page's box is 480x240, the full-screen one the whole view, 640x300.
        const QRect inPage(8 + 80, 8, 320, 240), inFullScreen(120, 0, 400, 300);
        const QRect shown = fullScreen ? inFullScreen : inPage;
        m_view->resize(640, 300);
        js("v.nextSibling.style.width = '480px'; v.audio.volume = 0; v.play('pictures.avi')");
        QTRY_VERIFY2_WITH_TIMEOUT(js("v.input.time").toInt() > 200, qPrintable(events()), 15000);
        if (fullScreen)
            js("v.video.fullscreen = true");
        QTRY_VERIFY2_WITH_TIMEOUT(fills(shown), qPrintable(pictureText()), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(js("saw('MediaPlayerEndReached')").toBool(), qPrintable(events()), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(fills(shown), qPrintable(pictureText()), 10000);
        if (fullScreen) {
            js("v.video.fullscreen = false");
            QTRY_VERIFY2_WITH_TIMEOUT(fills(inPage), qPrintable(pictureText()), 10000);
        }
    }

private:
    QVariant js(const QString& script) { return m_view->page()->mainFrame()->evaluateJavaScript(script); }
    QVariant js(const char* script) { return js(QString::fromUtf8(script)); }
    QString events() { return js("events.join(' ')").toString(); }
    // The player's box in the view, and in it where the screen shows the picture, by its lit
    // pixels (the noise of pictures.avi reaches every edge of the picture).
    QRect box()
    {
        const QStringList r = js("var r = v.nextSibling.getBoundingClientRect(); [r.left, r.top, r.width, r.height].join()")
                                  .toString()
                                  .split(QLatin1Char(','));
        return QRect(r.value(0).toInt(), r.value(1).toInt(), r.value(2).toInt(), r.value(3).toInt());
    }
    QRect picture()
    {
        const QPoint origin = m_view->mapToGlobal(QPoint(0, 0));
        return ScreenPixels::litBounds(ScreenPixels::grab(), box().translated(origin), 24).translated(-origin);
    }
    // The picture lies in `expected` and takes most of it: a stretched one reaches into the
    // bars, and a frame of the noise may leave some edge columns dark.
    bool fills(const QRect& expected)
    {
        const QRect shown = m_shown = picture();
        return expected.contains(shown) && shown.width() * 4 >= expected.width() * 3 && shown.height() * 4 >= expected.height() * 3;
    }
    // The picture that fills() saw last.
    QString pictureText()
    {
        const QRect shown = m_shown, around = box();
        return QStringLiteral("picture %1,%2 %3x%4 in the box %5,%6 %7x%8")
            .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
            .arg(around.x()).arg(around.y()).arg(around.width()).arg(around.height());
    }

    // Pixels of the player's box that are not black, as the screen shows them now.
    int litPixels() { return ScreenPixels::lit(ScreenPixels::grab(), box().translated(m_view->mapToGlobal(QPoint(0, 0))), 24); }

    QTemporaryDir m_dir;
    std::unique_ptr<QWebView> m_view;
    QRect m_shown;
};

QUARN_GUI_TEST_MAIN(MediaPlayerObjectTest)
#include "MediaPlayerObjectTest.moc"
