#pragma once

#include <QObject>

class QSocketNotifier;

// A desktop log-out, a system shutdown and a service manager's stop send SIGTERM, Ctrl+C
// in a terminal SIGINT, a closed terminal SIGHUP: each is handed to the GUI thread as
// requested(), through a pipe that the signal handler writes, so it is taken in whatever
// event loop runs (a dialog's too). From the first one on, the process ends within the
// stop deadline however its stop goes. The handlers stay for the life of the process: a
// second signal while the program stops after its event loop must not cut the stop short.
class SessionEnd : public QObject
{
    Q_OBJECT
public:
    // Exit status of a process whose stop overran the deadline.
    static constexpr int StopOverranExitCode = 1;

    // Once per process. `stopDeadlineSeconds`: how long the process may take to end after
    // the first signal.
    explicit SessionEnd(unsigned stopDeadlineSeconds, QObject* parent = nullptr);
    ~SessionEnd() override;

signals:
    // Every signal that arrives while the object lives, the first one included.
    void requested(int signalNumber);

private:
    void readSignals();

    QSocketNotifier* m_notifier = nullptr;
};
