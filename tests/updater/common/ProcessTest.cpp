// Running another program and waiting for it, argv-style.
#include "common/Process.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtCoreEnvironment.h"

namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

const QString Shell = QStringLiteral("/bin/sh");

}

TEST(ProcessTest, returnsTheExitCode)
{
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
    const QStringList arguments = QStringList{QStringLiteral("-c"), QStringLiteral("printf '%s\\n' \"$@\" > \"$0\""), out}
        + tricky;
    ASSERT_EQ(Process::StartAndWait(Shell, arguments, false), 0);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), tricky.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));
}

TEST(ProcessTest, programThatCannotStartGivesMinusTwo)
{
    EXPECT_EQ(Process::StartAndWait(QStringLiteral("/nonexistent/program"), {}, true), -2);
}
