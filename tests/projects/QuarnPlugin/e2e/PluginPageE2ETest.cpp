// A QtWebKit page embeds the plug-in by its MIME type, follows the engine's start
// statuses and receives the API record; a reload starts over cleanly.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>

#include <cstdlib>

namespace
{
const QString StartSteps = QStringLiteral("0,4,5,6,7,8,9,1");
}

class PluginPageE2ETest : public QObject
{
    Q_OBJECT

public:
    explicit PluginPageE2ETest(QString home) : m_home(std::move(home)) {}

private slots:
    void initTestCase();
    void pageStartsTheEngineAndGetsTheRecord();
    void magnetLinksGoToXdgOpen();
    void reloadStartsCleanly();
    void foreignPageIsRefused();

private:
    bool loadPage();
    QVariant eval(const QString& script) { return m_view->page()->mainFrame()->evaluateJavaScript(script); }
    void checkRecord();

    QString m_home;
    QWebView* m_view = nullptr;
};

void PluginPageE2ETest::initTestCase()
{
    QWebSettings::globalSettings()->setAttribute(QWebSettings::PluginsEnabled, true);
    QWebSettings::globalSettings()->setAttribute(QWebSettings::JavascriptEnabled, true);
    m_view = new QWebView();
    m_view->resize(320, 240);
    m_view->show();
    QVERIFY(loadPage());
}

bool PluginPageE2ETest::loadPage()
{
    QSignalSpy loaded(m_view, &QWebView::loadFinished);
    if (m_view->url().isEmpty())
        m_view->load(QUrl(QStringLiteral("qrc:/e2e/page.html")));
    else
        m_view->reload();
    return loaded.wait(30000) && loaded.first().first().toBool();
}

void PluginPageE2ETest::checkRecord()
{
    // The engine's API listens on a loopback port the system chose: the page gets its
    // address and a 32-digit hexadecimal token, never the error record.
    const QString record = eval(QStringLiteral("recordText()")).toString();
    static const QRegularExpression expected(
        QStringLiteral("^address=http://localhost:([1-9][0-9]{0,4})/ auth_token=[0-9a-f]{32}$"));
    const QRegularExpressionMatch match = expected.match(record);
    QVERIFY2(match.hasMatch(), qPrintable(record));
    QVERIFY2(match.captured(1).toInt() <= 65535, qPrintable(record));
}

void PluginPageE2ETest::pageStartsTheEngineAndGetsTheRecord()
{
    QCOMPARE(eval(QStringLiteral("navigator.mimeTypes['application/x-quarn'] !== undefined")).toBool(), true);
    QCOMPARE(eval(QStringLiteral("document.getElementById('quarn3').version()")).toString(),
             QStringLiteral("1.1.1"));
    eval(QStringLiteral("start()"));
    QCOMPARE(eval(QStringLiteral("error")).toString(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!eval(QStringLiteral("recordText()")).toString().isEmpty(), 60000);
    QCOMPARE(eval(QStringLiteral("statuses.join(',')")).toString(), StartSteps);
    checkRecord();
    // The engine ran in this process and made its data folder under our XDG home.
    QVERIFY(QDir(m_home + QStringLiteral("/.local/share/tamsken")).exists());
}

void PluginPageE2ETest::magnetLinksGoToXdgOpen()
{
    eval(QStringLiteral("openLinks()"));
    QTRY_VERIFY_WITH_TIMEOUT(!eval(QStringLiteral("opened")).isNull(), 30000);
    QCOMPARE(eval(QStringLiteral("opened")).toString(), QStringLiteral("magnet:?xt=urn:btih:1"));
    QFile log(m_home + QStringLiteral("/xdg-open.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("magnet:?xt=urn:btih:1\n"));
}

void PluginPageE2ETest::reloadStartsCleanly()
{
    QVERIFY(loadPage());
    eval(QStringLiteral("start()"));
    QCOMPARE(eval(QStringLiteral("error")).toString(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!eval(QStringLiteral("recordText()")).toString().isEmpty(), 60000);
    // Either the engine kept running (no statuses) or the host reloaded the library and
    // the engine started afresh (every start step once).
    const QString heard = eval(QStringLiteral("statuses.join(',')")).toString();
    QVERIFY2(heard.isEmpty() || heard == StartSteps, qPrintable(heard));
    checkRecord();
}

void PluginPageE2ETest::foreignPageIsRefused()
{
    // The same page, as if served by another site: the script error reaches the page.
    QFile page(QStringLiteral(":/e2e/page.html"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    QSignalSpy loaded(m_view, &QWebView::loadFinished);
    m_view->setHtml(QString::fromUtf8(page.readAll()), QUrl(QStringLiteral("http://foreign.example/")));
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
    QCOMPARE(eval(QStringLiteral("location.href")).toString(), QStringLiteral("http://foreign.example/"));
    eval(QStringLiteral("start()"));
    QVERIFY2(eval(QStringLiteral("error")).toString().contains(QStringLiteral("This page may not use the plugin")),
             qPrintable(eval(QStringLiteral("error")).toString()));
    QCOMPARE(eval(QStringLiteral("statuses.length")).toInt(), 0);
    delete m_view;
    m_view = nullptr;
}

int main(int argc, char** argv)
{
    // Everything the engine writes goes to a temporary home; the plug-in is found in the
    // build's plugins folder. Both must be set before the application object exists.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QByteArray h = home.path().toUtf8();
    setenv("HOME", h.constData(), 1);
    setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
    setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
    setenv("QTWEBKIT_PLUGIN_PATH", QUARN_PLUGIN_DIR, 1);
    // A stand-in for the desktop's link handler, first on PATH: it notes what it was given.
    QDir(home.path()).mkpath(QStringLiteral("bin"));
    QFile stub(home.path() + QStringLiteral("/bin/xdg-open"));
    if (!stub.open(QIODevice::WriteOnly))
        return 2;
    stub.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/xdg-open.log\"\n");
    stub.close();
    stub.setPermissions(stub.permissions() | QFileDevice::ExeOwner);
    setenv("PATH", (h + "/bin:" + qgetenv("PATH")).constData(), 1);
    QApplication app(argc, argv);
    PluginPageE2ETest test(home.path());
    return QTest::qExec(&test, argc, argv);
}

#include "PluginPageE2ETest.moc"
