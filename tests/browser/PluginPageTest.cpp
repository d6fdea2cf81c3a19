// quarn3 with the engine plug-in built beside it: the web engine finds the plug-in in the
// program's "plugins" folder by its MIME type, and the page sees the engine start.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "TestFiles.h"

namespace {

const char Page[] = R"(<html><head><title>plug-in page</title>
<object type="application/x-quarn" id="quarn3" width="0" height="0"></object>
</head><body><h1>Quarn plug-in test</h1><p id="s">waiting</p><script>
var p = document.getElementById("quarn3");
console.log("plugin api " + typeof p.getTamskenInfo);
p.addEventListener("TamskenStartStatusChanged", function(s) {
    console.log("start status " + s);
    document.getElementById("s").textContent += " " + s;
}, false);
p.getTamskenInfo(function(info) {
    console.log("engine address " + info.address);
    document.getElementById("s").textContent += " " + info.address;
});
</script></body></html>)";

}

class PluginPageTest : public QObject
{
    Q_OBJECT
public:
    explicit PluginPageTest(const GuiTestEnvironment&) {}

private slots:
    void pageLoadsThePluginAndSeesTheEngineStart()
    {
        const QDir plugins(QStringLiteral(QUARN_BINARY_DIR "/browser/plugins"));
        if (plugins.entryList({QStringLiteral("*.so")}, QDir::Files).isEmpty())
            QSKIP("the engine plug-in is not built");

        QTemporaryDir dir;
        const QString page = dir.filePath(QStringLiteral("page.html"));
        QVERIFY(writeWholeFile(page, Page));

        // The plug-in serves only pages it trusts: the test page's folder is named to it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_PLUGIN_ALLOWED_SITES"),
                           QUrl::fromLocalFile(dir.path()).toString() + QLatin1Char('/'));
        QProcess& quarn3 = m_quarn3;
        quarn3.setProcessEnvironment(environment);
        QByteArray log;
        connect(&quarn3, &QProcess::readyReadStandardError, this, [&] { log += quarn3.readAllStandardError(); });
        quarn3.start(QString::fromUtf8(QUARN3_PROGRAM), {QStringLiteral("--location"), page});
        QVERIFY(quarn3.waitForStarted(10000));

        QTRY_VERIFY2_WITH_TIMEOUT(log.contains("\"plugin api function\""), log.right(2000).constData(), 20000);
        // The engine's first status and the one that says its start steps are done.
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains("\"start status 0\""), log.right(2000).constData(), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains("\"start status 1\""), log.right(2000).constData(), 30000);

        // The whole X screen, kept as a build artefact.
        QDir().mkpath(QStringLiteral(QUARN3_ARTEFACTS_DIR));
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        QVERIFY(shot.save(QStringLiteral(QUARN3_ARTEFACTS_DIR "/quarn3-plugin-page.png")));

    }

    void cleanup()
    {
        m_quarn3.disconnect(this);
        if (m_quarn3.state() != QProcess::NotRunning) {
            m_quarn3.kill();
            m_quarn3.waitForFinished(5000);
        }
    }

private:
    QProcess m_quarn3;
};

QUARN_GUI_TEST_MAIN(PluginPageTest)
#include "PluginPageTest.moc"
