// The end signals' bounds, on a small program that ends through SessionEnd as quarn3 does
// (the real program's clean stop on each signal is in MainTest).
#include <csignal>

#include <QProcess>
#include <QtTest>

#include "GuiTestEnvironment.h"
#include "sessionend/SessionEnd.h"

class SessionEndTest : public QObject
{
    Q_OBJECT
public:
    explicit SessionEndTest(const GuiTestEnvironment&) {}

private slots:
    void cleanup()
    {
        if (m_probe.state() != QProcess::NotRunning) {
            m_probe.kill();
            m_probe.waitForFinished(5000);
        }
        m_log.clear();
    }

    // The stop that follows the loop must not be cut short: further signals, however many,
    // leave it to end as it would.
    void signalsWhileStoppingLeaveTheStopToEnd()
    {
        start(QStringLiteral("quit"));
        ::kill(m_probe.processId(), SIGTERM);
        QTRY_VERIFY2_WITH_TIMEOUT(m_log.contains("stopping\n"), m_log.constData(), 20000);
        for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
            ::kill(m_probe.processId(), signalNumber);
        m_probe.write("go on\n");
        QVERIFY(m_probe.waitForFinished(20000));
        QCOMPARE(m_probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_probe.exitCode(), 0);
        QVERIFY2(m_log.endsWith("requested TERM\nstopping\nstopped\n"), m_log.constData());
    }

    // A stop that never ends does not hold the process past the deadline, nor does a
    // second signal (a user pressing Ctrl+C again).
    void aStopThatHangsEndsAtTheDeadline()
    {
        start(QStringLiteral("hang"));
        ::kill(m_probe.processId(), SIGINT);
        QTRY_VERIFY2_WITH_TIMEOUT(m_log.contains("requested INT\n"), m_log.constData(), 20000);
        ::kill(m_probe.processId(), SIGINT);
        QVERIFY(m_probe.waitForFinished(20000));
        QCOMPARE(m_probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_probe.exitCode(), SessionEnd::StopOverranExitCode);
        QVERIFY2(m_log.contains("did not end in time"), m_log.constData());
    }

private:
    void start(const QString& mode)
    {
        connect(&m_probe, &QProcess::readyReadStandardError, this, [this] { m_log += m_probe.readAllStandardError(); },
                Qt::UniqueConnection);
        m_probe.start(QStringLiteral(SESSION_END_PROBE), {QStringLiteral("1"), mode});
        QVERIFY(m_probe.waitForStarted(10000));
        QTRY_VERIFY2_WITH_TIMEOUT(m_log.contains("ready\n"), m_log.constData(), 20000);
    }

    QProcess m_probe;
    QByteArray m_log;
};

QUARN_GUI_TEST_MAIN(SessionEndTest)
#include "SessionEndTest.moc"
