#pragma once

class QWidget;

// The taskbar tile of a window. Linux taskbars have no common progress interface the
// program can rely on, so the tile keeps the value for the window to show and re-apply.
class DockTile
{
public:
    explicit DockTile(QWidget* window) : m_window(window) {}

    // Percent, clamped to 0..100.
    void setProgress(int percent);
    int progress() const { return m_progress; }
    QWidget* window() const { return m_window; }

private:
    QWidget* m_window;
    int m_progress = 0;
};
