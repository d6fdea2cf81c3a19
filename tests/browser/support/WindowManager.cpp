/*
 * Acts on another process's top-level X11 windows through its own Xlib connection. Windows count
 * when they are viewable root children whose _NET_WM_PID matches, and close requests go only to
 * those listing WM_DELETE_WINDOW. SystemTray keeps its connection open for its lifetime, since the
 * tray selection is held only while that connection lives.
 */
#include "WindowManager.h"

#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace WindowManager {

namespace {

struct DisplayClose
{
    void operator()(Display* d) const { XCloseDisplay(d); }
};

template<typename T>
struct XFreeDeleter
{
    void operator()(T* p) const { XFree(p); }
};

bool ownedBy(Display* display, Window window, Atom pidAtom, qint64 pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads one 32-bit CARDINAL item; Xlib returns format-32 data as an array of long, hence the
    // unsigned long read below.
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            != Success
        || !data)
        return false;
    const std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
    return format == 32 && count == 1 && static_cast<qint64>(*reinterpret_cast<unsigned long*>(data)) == pid;
}

bool takesDelete(Display* display, Window window, Atom deleteAtom)
{
    Atom* protocols = nullptr;
    int count = 0;
    // A window without WM_PROTOCOLS fails here and gets no close request.
    if (!XGetWMProtocols(display, window, &protocols, &count))
        return false;
    const std::unique_ptr<Atom, XFreeDeleter<Atom>> owned(protocols);
    for (int i = 0; i < count; ++i) {
        if (protocols[i] == deleteAtom)
            return true;
    }
    return false;
}

// The top-level windows of the process on the screen.
std::vector<Window> shownWindowsOf(Display* d, qint64 pid)
{
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> shown;
    // With no window manager to reparent them, the root's children are the top-level windows.
    if (!XQueryTree(d, XDefaultRootWindow(d), &root, &parent, &children, &count))
        return shown;
    const std::unique_ptr<Window, XFreeDeleter<Window>> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // IsViewable requires the window and all its ancestors to be mapped, so unmapped windows
        // are skipped.
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable
            && ownedBy(d, children[i], pidAtom, pid))
            shown.push_back(children[i]);
    }
    return shown;
}

}

bool requestClose(qint64 pid)
{
    const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    Display* d = display.get();
    const Atom protocolsAtom = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom deleteAtom = XInternAtom(d, "WM_DELETE_WINDOW", False);
    bool sent = false;
    for (Window window : shownWindowsOf(d, pid)) {
        if (!takesDelete(d, window, deleteAtom))
            continue;
        // This is the ICCCM close request: a WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW and
        // a timestamp in its first two longs.
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocolsAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteAtom);
        event.xclient.data.l[1] = CurrentTime;
        // One successful send makes the result true; later failures do not reset it.
        sent = XSendEvent(d, window, False, NoEventMask, &event) != 0 || sent;
    }
    // Pushes the queued events to the server before the connection closes.
    XFlush(d);
    return sent;
}

int shownWindows(qint64 pid)
{
    const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    return display ? static_cast<int>(shownWindowsOf(display.get(), pid).size()) : 0;
}

struct SystemTray::Connection
{
    std::unique_ptr<Display, DisplayClose> display;
};

SystemTray::SystemTray() : m_connection(std::make_unique<Connection>())
{
    m_connection->display.reset(XOpenDisplay(nullptr));
    Display* d = m_connection->display.get();
    if (!d)
        return;
    const int screen = XDefaultScreen(d);
    // There is one selection per screen, for example _NET_SYSTEM_TRAY_S0 for screen 0.
    const Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    if (XGetSelectionOwner(d, selection) != None)
        return;
    const Window owner = XCreateSimpleWindow(d, XRootWindow(d, screen), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, owner, CurrentTime);
    // Reading the owner back confirms that the server granted the selection.
    m_held = XGetSelectionOwner(d, selection) == owner;
    // Waits until the server has handled the requests, so a program started next already finds the
    // tray.
    XSync(d, False);
}

// Closing the connection destroys its window, and with it the selection.
SystemTray::~SystemTray() = default;

}
