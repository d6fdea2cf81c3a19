#include "common/Process.h"

#include <QProcess>
#include <QtDebug>

namespace Process {

int StartAndWait(const QString& program, const QStringList& arguments, bool elevated)
{
    qDebug() << "Start" << program << arguments << (elevated ? "(elevation asked, not available)" : "");
    QProcess process;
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
    process.waitForFinished(-1);
    qDebug() << "Program" << program << "process finished";
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

}
