#pragma once

#include <QObject>

class QTimer;

// Asks once a second whether a browser instance still holds the single-instance identity,
// and reports when none does. Lives in the thread that waits for it.
class Quarn3Communicator : public QObject
{
    Q_OBJECT
public:
    static constexpr int CheckIntervalMs = 1000;

    Quarn3Communicator();

signals:
    void quarn3Finished(Quarn3Communicator* communicator);

public slots:
    void check();

private:
    QTimer* m_timer;
};
