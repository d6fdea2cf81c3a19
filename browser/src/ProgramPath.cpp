/*
 * Resolves the running program's real path and folder through /proc/self/exe.
 */
#include "ProgramPath.h"

#include <QFileInfo>

namespace ProgramPath {

QString path()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString folder()
{
    return QFileInfo(path()).absolutePath();
}

}
