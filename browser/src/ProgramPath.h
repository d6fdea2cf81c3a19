#pragma once

#include <QString>

namespace ProgramPath {

// The running program's absolute path as the kernel reports it (/proc/self/exe), so it
// is right before QApplication exists and whatever the working folder or argv[0] say.
QString path();
// Its folder, without a trailing '/'.
QString folder();

}
