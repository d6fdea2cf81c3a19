/*
 * Checks that DownloadServiceImpl settles a link to its final URL and that CookieJarImpl keeps
 * only persistent cookies in its INI file. The link is first asked for with a HEAD, and each
 * redirect target is then fetched with a GET, as the expected request logs show. Before each test
 * function, init builds a fresh temporary folder and a TestHttpServer with its routes. The resolve
 * tests watch the request's downloadComplete and downloadError signals and compare the server's
 * request log. The cookie tests write through one jar, let it go out of scope, and read the file
 * back through QSettings or through a new jar.
 */
#include <QApplication>
#include <QNetworkCookie>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "TestHttpServer.h"
#include "ad/CookieJarImpl.h"
#include "ad/DownloadRequest.h"
#include "ad/DownloadServiceImpl.h"

namespace {

using Header = QPair<QByteArray, QByteArray>;

// Each cookie is for the test server's host, and its value is "v-" plus its name, so "a" gives
// a=v-a. Only a persistent cookie gets an expiry, 30 days ahead; without one it stays a session
// cookie.
QNetworkCookie cookie(const QByteArray& name, bool persistent)
{
    QNetworkCookie c(name, "v-" + name);
    c.setDomain(QStringLiteral("127.0.0.1"));
    c.setPath(QStringLiteral("/"));
    if (persistent)
        c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
    return c;
}

}

class DownloadServiceTest : public QObject
{
    Q_OBJECT
public:
    explicit DownloadServiceTest(const GuiTestEnvironment&) {}

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<TestHttpServer>();
        // Each route gives a status, response headers and, for the huge ones, a body length. No
        // route is set for /missing, and the table below expects a request for it to fail.
        m_server->route("/final", {200, {}});
        m_server->route("/redirect", {302, {Header("Location", "/final")}});
        // /loop redirects to itself, so only the service's redirect limit ends the chain.
        m_server->route("/loop", {302, {Header("Location", "/loop")}});
        // The target has a file scheme, so following it would leave HTTP.
        m_server->route("/to-file", {302, {Header("Location", "file:///etc/passwd")}});
        // This is a redirect status with no Location header.
        m_server->route("/no-target", {301, {}});
        // Targets whose GET announces 600 MiB and never sends all of it.
        constexpr qint64 Huge = 600LL * 1024 * 1024;
        m_server->route("/to-huge", {302, {Header("Location", "/huge")}});
        m_server->route("/huge", {200, {}, Huge});
        m_server->route("/to-huge-redirect", {302, {Header("Location", "/huge-redirect")}});
        // The redirect's headers arrive but its body never ends, so the service can only follow it
        // from the headers.
        m_server->route("/huge-redirect", {302, {Header("Location", "/final")}, Huge});
        m_server->route("/to-huge-missing", {302, {Header("Location", "/huge-missing")}});
        m_server->route("/huge-missing", {404, {}, Huge});
    }

    // The columns are the link's path, whether downloadComplete is expected, the path
    // request->url() ends on, and the server's request log in order. In every row the first
    // request is a HEAD of the link and each later one is a GET.
    void resolves_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("finalPath");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("200 as it is") << QStringLiteral("/final") << true << QStringLiteral("/final")
                                      << QStringList{QStringLiteral("HEAD /final")};
        QTest::newRow("redirect: HEAD, then GET of the target")
            << QStringLiteral("/redirect") << true << QStringLiteral("/final")
            << QStringList{QStringLiteral("HEAD /redirect"), QStringLiteral("GET /final")};
        QTest::newRow("404 keeps the link") << QStringLiteral("/missing") << false << QStringLiteral("/missing")
                                            << QStringList{QStringLiteral("HEAD /missing")};
        QTest::newRow("redirect to another scheme is not followed")
            << QStringLiteral("/to-file") << false << QStringLiteral("/to-file")
            << QStringList{QStringLiteral("HEAD /to-file")};
        // The window waits for these on its thread: the head must settle them, since the
        // body never ends.
        QTest::newRow("target with an endless body: settled by its head")
            << QStringLiteral("/to-huge") << true << QStringLiteral("/huge")
            << QStringList{QStringLiteral("HEAD /to-huge"), QStringLiteral("GET /huge")};
        QTest::newRow("redirect with an endless body: followed at its head")
            << QStringLiteral("/to-huge-redirect") << true << QStringLiteral("/final")
            << QStringList{QStringLiteral("HEAD /to-huge-redirect"), QStringLiteral("GET /huge-redirect"),
                           QStringLiteral("GET /final")};
        QTest::newRow("error with an endless body: failed at its head")
            << QStringLiteral("/to-huge-missing") << false << QStringLiteral("/huge-missing")
            << QStringList{QStringLiteral("HEAD /to-huge-missing"), QStringLiteral("GET /huge-missing")};
        // With nothing to follow, the 3xx response is taken as the result and completes the
        // request.
        QTest::newRow("3xx without a target is the answer")
            << QStringLiteral("/no-target") << true << QStringLiteral("/no-target")
            << QStringList{QStringLiteral("HEAD /no-target")};
    }

    void resolves()
    {
        QFETCH(QString, path);
        QFETCH(bool, complete);
        QFETCH(QString, finalPath);
        QFETCH(QStringList, requests);

        DownloadServiceImpl service(m_dir->filePath(QStringLiteral("cookies.ini")));
        // The returned request is owned here and is deleted at the end of the test.
        std::unique_ptr<DownloadRequest> request(service.download(QUrl(m_server->url(path)), 0));
        QVERIFY(request);
        QSignalSpy completed(request.get(), &DownloadRequest::downloadComplete);
        QSignalSpy failed(request.get(), &DownloadRequest::downloadError);
        // Summing the two counts ends the 10 s wait on either outcome; the next line tells which
        // one came.
        QTRY_COMPARE_WITH_TIMEOUT(completed.count() + failed.count(), 1, 10000);
        QCOMPARE(completed.count(), complete ? 1 : 0);
        // On a refused or failed redirect, url() stays on the last URL reached, which is the link
        // itself for /to-file and the error page for /huge-missing.
        QCOMPARE(request->url(), m_server->url(finalPath));
        QCOMPARE(m_server->requests(), requests);
    }

    void redirectsAreBounded()
    {
        DownloadServiceImpl service(m_dir->filePath(QStringLiteral("cookies.ini")));
        std::unique_ptr<DownloadRequest> request(service.download(QUrl(m_server->url(QStringLiteral("/loop"))), 0));
        QSignalSpy failed(request.get(), &DownloadRequest::downloadError);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        // Eleven requests are made: one HEAD of /loop and ten GETs of it before the request fails.
        QCOMPARE(m_server->requests().size(), 11);   // the link and ten redirects
        QCOMPARE(request->url(), m_server->url(QStringLiteral("/loop")));
    }

    void emptyOrInvalidLinkMakesNoRequest()
    {
        DownloadServiceImpl service(m_dir->filePath(QStringLiteral("cookies.ini")));
        // A null URL and a host with an unclosed IPv6 bracket are both refused at once with a null
        // request.
        QVERIFY(!service.download(QUrl(), 0));
        QVERIFY(!service.download(QUrl(QStringLiteral("http://[::1")), 0));
    }

    void onlyPersistentCookiesAreSavedUnderTheirPlaces()
    {
        // The Quarn3 subfolder does not exist yet in the fresh temporary folder.
        const QString path = m_dir->filePath(QStringLiteral("Quarn3/cookies.ini"));
        {
            CookieJarImpl jar(path);
            // The session cookie "s" sits between the two persistent ones, at index 1.
            jar.setAllCookies({cookie("a", true), cookie("s", false), cookie("b", true)});
        }
        QSettings file(path, QSettings::IniFormat);
        file.beginGroup(QStringLiteral("cookies"));
        // Keys are positions in the list given to setAllCookies: "a" at 0 and "b" at 2, with the
        // session cookie's 1 skipped rather than renumbered.
        QCOMPARE(file.childKeys(), (QStringList{QStringLiteral("0"), QStringLiteral("2")}));
        QVERIFY(file.value(QStringLiteral("0")).toByteArray().startsWith("a=v-a; expires="));
        file.endGroup();

        // Reading the file back keeps the saved order, "a" before "b".
        CookieJarImpl again(path);
        QCOMPARE(again.allCookies().size(), 2);
        QCOMPARE(again.allCookies().at(0).name(), QByteArray("a"));
        QCOMPARE(again.allCookies().at(1).name(), QByteArray("b"));
    }

    void removedCookiesDoNotComeBack()
    {
        const QString path = m_dir->filePath(QStringLiteral("cookies.ini"));
        {
            CookieJarImpl jar(path);
            jar.setAllCookies({cookie("a", true), cookie("b", true)});
        }
        {
            CookieJarImpl jar(path);
            QCOMPARE(jar.allCookies().size(), 2);
            // The server ends cookie "a" with an expiry in the past.
            jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=gone; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT"),
                                  QUrl(QStringLiteral("http://127.0.0.1/")));
            // The expired cookie removes "a" from the jar at once.
            QCOMPARE(jar.allCookies().size(), 1);
        }
        CookieJarImpl last(path);
        // The removal also reached the file, since this third jar loads only "b".
        QCOMPARE(last.allCookies().size(), 1);
        QCOMPARE(last.allCookies().at(0).name(), QByteArray("b"));
    }

private:
    // Both fields are rebuilt in init before each test function, so no test sees another's cookie
    // file or request log.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;
};

QUARN_GUI_TEST_MAIN(DownloadServiceTest)
#include "DownloadServiceTest.moc"
