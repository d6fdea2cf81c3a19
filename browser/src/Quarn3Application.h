#pragma once

#include <memory>

#include <QStringList>

#include "singleinstance/SingleApplication.h"

class QThread;
class Quarn3MainWindow;
class SessionEnd;
class UpdateManager;

// The browser: one instance per user session, the main window and the update thread.
class Quarn3Application : public SingleApplication
{
    Q_OBJECT
public:
    // How long quitting waits for the update thread to stop.
    static constexpr unsigned long UpdateThreadStopMs = 5000;
    // How long a second start waits for the first to take its message.
    static constexpr int MessageTimeoutMs = 5000;
    // How long the program may take to end after the system asked it to: the engine's
    // stop saves its lists in well under a second; a service manager kills after 90 s.
    static constexpr unsigned SessionEndStopSeconds = 30;

    Quarn3Application(const QString& id, int& argc, char** argv);
    ~Quarn3Application() override;

    // Linux has no per-process file and registry virtualization: nothing to switch off.
    static bool disableVirtualization() { return true; }

    Quarn3MainWindow* mainWindow() const { return m_mainWindow.get(); }

    // The page's update requests go to the manager and its outcomes to the page (queued
    // both ways when the manager lives in its own thread), through the window's bridge and
    // any it makes anew.
    static void connectUpdates(Quarn3MainWindow* window, UpdateManager* manager);

private slots:
    void registerMagnetLinks();
    void update();
    // The system asks the program to end: it quits as through "Выход".
    void endSession(int signalNumber);

public slots:
    // Run once from the event loop right after it starts.
    void start();

private:
    void stopUpdateThread();

    std::unique_ptr<SessionEnd> m_sessionEnd;
    bool m_endingSession = false;
    std::unique_ptr<Quarn3MainWindow> m_mainWindow;
    QStringList m_arguments;
    std::unique_ptr<QThread> m_updateThread;
    // Owned by the update thread's end (deleted there when it finishes).
    UpdateManager* m_updateManager = nullptr;
};
