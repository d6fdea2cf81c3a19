#pragma once

class QWidget;

// The taskbar tile of a window. Its progress goes to the desktop's docks and task bars
// through the launcher entry interface on the session bus (com.canonical.Unity.LauncherEntry,
// which KDE Plasma, GNOME docks and others read); without a session bus the tile only keeps
// the value.
class DockTile
{
public:
    // The desktop id the docks know the program by.
    static constexpr const char* DesktopId = "quarn3.desktop";

    explicit DockTile(QWidget* window) : m_window(window) {}

    // Percent, clamped to 0..100; shown while between 0 and 100. Sent only when it changes.
    void setProgress(int percent);
    int progress() const { return m_progress; }
    QWidget* window() const { return m_window; }

private:
    QWidget* m_window;
    int m_progress = 0;
};
