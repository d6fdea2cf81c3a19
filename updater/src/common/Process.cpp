#include "common/Process.h"

#include <cerrno>

#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QtDebug>

namespace Process {

namespace {

// Runs its program in a process group of its own, so that a script stopped for taking too
// long goes with everything it started.
class GroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

}

int StartAndWait(const QString& program, const QStringList& arguments, bool elevated, int timeoutMs)
{
    qDebug() << "Start" << program << arguments << (elevated ? "(elevation asked, not available)" : "");
    GroupProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The program's output joins ours instead of filling a pipe nobody reads.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    if (!process.waitForStarted(-1)) {
        qWarning() << "Unable to start" << program << process.errorString();
        return -2;
    }
    // Nothing is typed to it: a program that reads its input ends instead of waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        qWarning() << "Program" << program << "did not finish within" << timeoutMs << "ms: stopped";
        ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
        process.waitForFinished(5000);
        return -1;
    }
    qDebug() << "Program" << program << "process finished";
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

bool isRunning(qint64 pid)
{
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    // "pid (name) S ...": the state follows the last ')'.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) != "Z";
}

}
