// Running another program and waiting for it, argv-style.
#include "common/Process.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "QtCoreEnvironment.h"

namespace {

// Registered during static initialisation, because QProcess needs a QCoreApplication.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

const QString Shell = QStringLiteral("/bin/sh");

}

TEST(ProcessTest, returnsTheExitCode)
{
    // The exit status becomes the code; a kill by signal gives -1. The read case passes only if
    // the child's standard input ends instead of leaving read blocked.
    const struct { const char* script; int code; } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}, {"read line; exit 7", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Process::StartAndWait(Shell, {QStringLiteral("-c"), QString::fromLatin1(c.script)}, false), c.code)
            << c.script;
}

TEST(ProcessTest, argumentsArriveUntouched)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args"));
    const QStringList tricky = {QStringLiteral("two words"), QStringLiteral("\"quoted\""), QStringLiteral("$HOME"),
                                QStringLiteral("; touch pwned"), QStringLiteral("%PATH%")};
    // With sh -c, the first argument after the script becomes $0, which is the output path. The
    // tricky arguments become "$@" and are printed one per line.
    const QStringList arguments = QStringList{QStringLiteral("-c"), QStringLiteral("printf '%s\\n' \"$@\" > \"$0\""), out}
        + tricky;
    ASSERT_EQ(Process::StartAndWait(Shell, arguments, false), 0);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), tricky.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // Checked relative to the current folder: the "; touch pwned" argument must stay text and
    // never run as a command.
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));
}

TEST(ProcessTest, programThatCannotStartGivesMinusTwo)
{
    // A program that cannot be started gives -2, unlike a crash, which gives -1.
    EXPECT_EQ(Process::StartAndWait(QStringLiteral("/nonexistent/program"), {}, true), -2);
}

TEST(ProcessTest, scriptThatRunsTooLongIsStoppedWithWhatItStarted)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child"));
    // The script starts a child of its own and then waits for it.
    const QString script = QStringLiteral("sleep 600 & echo $! > \"$0\"; wait");
    // The fourth argument, 300, is a limit on the wait. Going past it gives -1.
    EXPECT_EQ(Process::StartAndWait(Shell, {QStringLiteral("-c"), script, pidFile}, false, 300), -1);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 child = file.readAll().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    // Polls for up to 100 × 50 ms, five seconds, for the script's background sleep to end after
    // the stop.
    for (int i = 0; i < 100 && Process::isRunning(child); ++i)
        QThread::msleep(50);
    EXPECT_FALSE(Process::isRunning(child));
}

TEST(ProcessTest, isRunningTellsARunningProcessFromAnEndedOne)
{
    EXPECT_TRUE(Process::isRunning(QCoreApplication::applicationPid()));
    // Zero and negative ids never count as running.
    EXPECT_FALSE(Process::isRunning(0));
    EXPECT_FALSE(Process::isRunning(-1));
    QProcess ended;
    ended.start(Shell, {QStringLiteral("-c"), QStringLiteral("exit 0")});
    ASSERT_TRUE(ended.waitForStarted());
    const qint64 pid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished());
    // After waitForFinished the child has ended and its id is no longer reported as running.
    EXPECT_FALSE(Process::isRunning(pid));
}
