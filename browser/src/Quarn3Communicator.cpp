#include "Quarn3Communicator.h"

#include <QTimer>
#include <QtDebug>

#include "singleinstance/LocalPeer.h"

Quarn3Communicator::Quarn3Communicator()
    : m_timer(new QTimer(this))
{
    qDebug() << "Quarn3Communicator";
    connect(m_timer, &QTimer::timeout, this, &Quarn3Communicator::check);
    m_timer->start(CheckIntervalMs);
}

void Quarn3Communicator::check()
{
    qDebug() << "Quarn3Communicator::check()";
    // Only asks: the probe never takes the identity, so a browser that starts meanwhile
    // still becomes the first instance.
    const LocalPeer peer(QStringLiteral("Quarn"));
    if (peer.isHeldByOther()) {
        qDebug() << "Quarn3 still alive";
        return;
    }
    qDebug() << "Quarn3 finished";
    m_timer->stop();
    emit quarn3Finished(this);
}
