#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One side of the single-instance pair with the given id. The first peer that asks
// isClient() takes the lock and listens; every later one is a client that can send the
// holder one message. The lock is an flock on a file in the private runtime folder, so
// it is released when the holder's process ends, however it ends.
class LocalPeer : public QObject
{
    Q_OBJECT
public:
    explicit LocalPeer(const QString& appId, QObject* parent = nullptr);
    ~LocalPeer() override;

    // True when another process holds the lock. When nobody holds it, this peer takes it
    // and starts listening, and false is returned (also on later calls).
    bool isClient();
    // Only asks whether another process holds the lock; takes nothing.
    bool isHeldByOther() const;
    // Sends a message to the holder and waits for its receipt, up to timeoutMs in all.
    bool sendMessage(const QString& message, int timeoutMs);

    QString socketPath() const { return m_socketPath; }

signals:
    void messageReceived(const QString& message);

private:
    void acceptConnections();
    void readFrom(QLocalSocket* socket);

    QString m_lockPath;
    QString m_socketPath;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
    QHash<QLocalSocket*, QByteArray> m_pending;
};
