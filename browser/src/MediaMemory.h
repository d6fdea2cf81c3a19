#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

// The object page scripts reach as "__mediaMemory": the media player calls playerStopped()
// when it is closed and playerOpened() when it opens a source. QtWebKit lets a stopped
// media element's player and what its stream held go only when its garbage collector comes
// by, and the C library keeps the freed heap for the process: a user who previews film
// after film would keep the memory of each. A while after the last stop the page's caches
// are cleared (which collects the garbage) and the free heap goes back to the system.
class MediaMemory : public QObject
{
    Q_OBJECT
public:
    explicit MediaMemory(QObject* parent = nullptr);

    // How long after the last stop the release comes; a pending one is timed anew.
    void setSettleTime(std::chrono::milliseconds settle);
    bool releasePending() const { return m_settle.isActive(); }

public slots:
    void playerStopped();
    // The release holds the GUI thread while it trims the heap, and the new video's stream
    // waits on the heap meanwhile: it waits for the next stop instead.
    void playerOpened();

signals:
    // The memory of the players stopped so far went back.
    void released();

private:
    void release();

    QTimer m_settle;
};
