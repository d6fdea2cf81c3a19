#pragma once

#include <QString>
#include <QStringList>

namespace Process {

// Runs `program` with `arguments` (each one argument of its own, never through a shell) in
// the current folder and waits for its end. Returns its exit code, -1 when it crashed and
// -2 when it could not be started. Linux has no elevation prompt: `elevated` is only logged.
int StartAndWait(const QString& program, const QStringList& arguments, bool elevated);

}
