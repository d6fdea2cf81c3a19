#pragma once

#include <QObject>
#include <QTimer>

// The object page scripts reach as "__mediaMemory": the media player calls playerStopped()
// when it is closed. QtWebKit lets a stopped media element's player and what its stream
// held go only when its garbage collector comes by, and the C library keeps the freed heap
// for the process: a user who previews film after film would keep the memory of each.
// A while after the last stop the page's caches are cleared (which collects the garbage)
// and the free heap goes back to the system.
class MediaMemory : public QObject
{
    Q_OBJECT
public:
    explicit MediaMemory(QObject* parent = nullptr);

public slots:
    void playerStopped();

signals:
    // The memory of the players stopped so far went back.
    void released();

private:
    void release();

    QTimer m_settle;
};
