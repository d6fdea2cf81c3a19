/*
 * Tests crash reporting setup and the client for the crash handler library. Without a loadable
 * library, setup leaves no client but still makes the dump folder and fills the settings, which
 * stay incomplete. The client takes a list of candidate library paths and counts as loaded only
 * when one of them loads with its entry points. Init is checked against a fake library whose
 * exported helpers reveal what it was given.
 */
#include <cwchar>

#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QtTest>

#include "CrashReporting.h"
#include "GuiTestEnvironment.h"
#include "crashhandler/CrashHandlerClient.h"
#include "crashhandler/CrashHandlerRecords.h"

class CrashReportingTest : public QObject
{
    Q_OBJECT
public:
    explicit CrashReportingTest(const GuiTestEnvironment& env) : m_env(env) {}

private slots:
    void withoutTheLibraryStartUpGoesOnQuietly()
    {
        // No handler library is found here, so crashHandlerClient stays empty while the dump
        // folder is still made under the data home.
        setupCrashReporting();
        QVERIFY(!crashHandlerClient());
        QVERIFY(QDir(m_env.dataHome() + QStringLiteral("/Quarn3/dump")).exists());
        const CrashReportSettings& s = crashReportSettings();
        QVERIFY(s.applicationName == L"Quarn3");
        QVERIFY(s.version == L"3.2.4.3");
        QVERIFY(s.company == L"Balvik");
        QCOMPARE(QString::fromStdString(s.applicationGuid), QStringLiteral("7c41d2e5-8a06-4b93-9e5f-2d18c6a0b47e"));
        // No crash server is configured in this build, so nothing could be sent anyway.
        QVERIFY(s.crashServer == L"unknown");
        QVERIFY(!s.isComplete());
    }

    void completeOnlyWhenNoRequiredValueIsUnknown()
    {
        CrashReportSettings s;
        QVERIFY(!s.isComplete());
        s.applicationName = L"Quarn3";
        s.version = L"3.2.4.3";
        s.crashServer = L"http://localhost:80/";
        // It is still incomplete because the dump folder is the remaining required value.
        QVERIFY(!s.isComplete());
        s.dumpFolder = L"/tmp/dump";
        QVERIFY(s.isComplete());   // company, identifier and prefix are not required
    }

    void missingLibraryOrEntryPointMeansUnloaded()
    {
        QVERIFY(!CrashHandlerClient({QStringLiteral("/nonexistent/libcrshhndl")}).isLoaded());
        // A real library without the entry points.
        QVERIFY(!CrashHandlerClient({QStringLiteral("m")}).isLoaded());
    }

    void initHandsTheLibraryItsRecords_data()
    {
        QTest::addColumn<int>("versionResult");
        QTest::addColumn<int>("firstVersionPart");
        QTest::newRow("version lookup failed") << 0 << 1;
        // versionResult is what the fake's version lookup reports, and firstVersionPart is the
        // expected first element of info->version for that result.
        QTest::newRow("version lookup succeeded") << 1 << 0;
    }

    void initHandsTheLibraryItsRecords()
    {
        QFETCH(int, versionResult);
        QFETCH(int, firstVersionPart);
        // The first candidate does not exist, so loading falls through to the fake library.
        CrashHandlerClient client({QStringLiteral("/nonexistent/libcrshhndl"),
                                   QString::fromUtf8(QUARN3_FAKE_CRASH_LIBRARY)});
        QVERIFY(client.isLoaded());
        // The test loads the same library itself to reach the fake's inspection functions, which
        // report on the calls the client made.
        QLibrary fake(QString::fromUtf8(QUARN3_FAKE_CRASH_LIBRARY));
        QVERIFY(fake.load());
        using IntFn = int (*)();
        using SetFn = void (*)(int);
        using InfoFn = const CrashApplicationInfo* (*)();
        using SizeFn = std::uint32_t (*)();
        reinterpret_cast<SetFn>(fake.resolve("fakeSetVersionResult"))(versionResult);
        // This is taken as a baseline so the check holds whatever earlier calls left in the
        // counter.
        const int callsBefore = reinterpret_cast<IntFn>(fake.resolve("fakeInitCalls"))();

        QVERIFY(client.init("7c41d2e5-8a06-4b93-9e5f-2d18c6a0b47e", "Quarn3", L"Quarn3", L"Balvik"));

        QCOMPARE(reinterpret_cast<IntFn>(fake.resolve("fakeInitCalls"))(), callsBefore + 1);
        const CrashApplicationInfo* info = reinterpret_cast<InfoFn>(fake.resolve("fakeInfo"))();
        // The records carry their own size, which is checked against the struct sizes the test is
        // built with.
        QCOMPARE(info->size, std::uint32_t(sizeof(CrashApplicationInfo)));
        QCOMPARE(QByteArray(info->applicationGuid), QByteArray("7c41d2e5-8a06-4b93-9e5f-2d18c6a0b47e"));
        QCOMPARE(QByteArray(info->prefix), QByteArray("Quarn3"));
        QVERIFY(std::wcscmp(info->applicationName, L"Quarn3") == 0);
        QVERIFY(std::wcscmp(info->company, L"Balvik") == 0);
        QCOMPARE(int(info->version[0]), firstVersionPart);
        QCOMPARE(reinterpret_cast<SizeFn>(fake.resolve("fakeSettingsSize"))(),
                 std::uint32_t(sizeof(CrashHandlerSettings)));
        QCOMPARE(reinterpret_cast<IntFn>(fake.resolve("fakeFlag"))(), 1);
    }

private:
    const GuiTestEnvironment& m_env;
};

QUARN_GUI_TEST_MAIN(CrashReportingTest)
#include "CrashReportingTest.moc"
