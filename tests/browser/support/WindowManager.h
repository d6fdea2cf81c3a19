#pragma once

#include <QtGlobal>

// What a window manager's close button does, for programs the tests run on the X server of
// $DISPLAY (Xvfb has no window manager of its own).
namespace WindowManager {

// Sends WM_DELETE_WINDOW to every top-level window of the process that asks for it; true
// when there was one.
bool requestClose(qint64 pid);
// The process's top-level windows on the screen (a dialog among them).
int shownWindows(qint64 pid);

}
