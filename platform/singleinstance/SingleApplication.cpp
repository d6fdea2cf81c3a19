/*
 * Wraps a LocalPeer in the application object, forwarding the peer's messages as its own
 * messageReceived and, when asked, raising a chosen window on each one.
 */
#include "singleinstance/SingleApplication.h"

#include <QWidget>

#include "activation/Foreground.h"
#include "singleinstance/LocalPeer.h"

SingleApplication::SingleApplication(const QString& id, int& argc, char** argv)
    : QApplication(argc, argv)
    , m_peer(new LocalPeer(id, this))
{
    connect(m_peer, &LocalPeer::messageReceived, this, &SingleApplication::messageReceived);
}

SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning()
{
    // When no other instance holds the lock, this call takes it and starts listening.
    return m_peer->isClient();
}

bool SingleApplication::sendMessage(const QString& message, int timeoutMs)
{
    return m_peer->sendMessage(message, timeoutMs);
}

void SingleApplication::setActivationWindow(QWidget* window, bool activateOnMessage)
{
    m_window = window;
    // Disconnecting first keeps repeated calls from raising the window more than once per message.
    disconnect(m_peer, &LocalPeer::messageReceived, this, &SingleApplication::activateWindow);
    if (activateOnMessage)
        connect(m_peer, &LocalPeer::messageReceived, this, &SingleApplication::activateWindow);
}

void SingleApplication::activateWindow()
{
    Foreground::raise(m_window);
}
