#pragma once

#include <QString>
#include <QStringList>

namespace Process {

// An update script gets this long before it is stopped.
constexpr int DefaultTimeoutMs = 10 * 60 * 1000;

// Runs `program` with `arguments` (each one argument of its own, never through a shell) in
// the current folder and waits for its end, at most `timeoutMs`. Returns its exit code, -1
// when it crashed or was stopped for running too long, and -2 when it could not be started.
// Linux has no elevation prompt: `elevated` is only logged.
int StartAndWait(const QString& program, const QStringList& arguments, bool elevated,
                 int timeoutMs = DefaultTimeoutMs);

// True while the process `pid` runs (a process that has ended but was not yet reaped by its
// parent counts as ended).
bool isRunning(qint64 pid);

}
