#include "MediaMemory.h"

#include <malloc.h>

#include <QWebSettings>
#include <QtDebug>

namespace {

// The stopped pipeline's threads let go of their buffers in this time; a user closing
// and opening again meanwhile delays the release, so it runs once.
constexpr int SettleMs = 2000;

}

MediaMemory::MediaMemory(QObject* parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &MediaMemory::release);
}

void MediaMemory::setSettleTime(std::chrono::milliseconds settle)
{
    m_settle.setInterval(settle);
}

void MediaMemory::playerStopped()
{
    m_settle.start();
}

void MediaMemory::playerOpened()
{
    m_settle.stop();
}

void MediaMemory::release()
{
    QWebSettings::clearMemoryCaches();
    malloc_trim(0);
    qInfo() << "Released the stopped media players' memory";
    emit released();
}
