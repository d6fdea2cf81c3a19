#pragma once

#include <memory>

#include <QtGlobal>

// What a window manager's close button does, for programs the tests run on the X server of
// $DISPLAY (Xvfb has no window manager of its own).
namespace WindowManager {

// Sends WM_DELETE_WINDOW to every top-level window of the process that asks for it; true
// when there was one.
bool requestClose(qint64 pid);
// The process's top-level windows on the screen (a dialog among them).
int shownWindows(qint64 pid);

// A desktop's system tray while it lives, as far as programs look for one: it holds the
// screen's tray selection, so a program hides its window to the tray on a close request.
// It shows no icons.
class SystemTray
{
public:
    SystemTray();
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    // Whether the selection is ours (there was an X server and no other tray).
    bool isHeld() const { return m_held; }

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
    bool m_held = false;
};

}
