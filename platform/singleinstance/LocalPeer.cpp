/*
 * Enforces one running instance per id with an exclusive flock on a lock file, and carries text
 * from a later instance to the lock holder over a local socket beside it. The holder listens with
 * a QLocalServer; each connection's bytes collect in m_pending until a full length-prefixed frame
 * arrives, which is then acknowledged, closed and emitted as messageReceived. A client connects,
 * writes the frame and waits for the acknowledgement under one deadline. Both paths come from
 * privateRuntimeFolder; when it gives none, they stay empty and the peer neither locks nor
 * listens.
 */
#include "singleinstance/LocalPeer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QtDebug>

#include "singleinstance/RuntimeFolder.h"

namespace {

// Wire form of one message: 32-bit big-endian length, then that many bytes of UTF-8.
// The receiver answers with the three bytes "ack".
constexpr quint32 MaxMessageBytes = 1024 * 1024;
const char Ack[] = "ack";
constexpr int AckSize = 3;

// Keeps letters and digits and turns every other character into '_', so "org.x/app" gives
// "org_x_app" and cannot add path separators.
QString safeName(const QString& appId)
{
    QString name;
    for (const QChar c : appId)
        name += c.isLetterOrNumber() ? c : QLatin1Char('_');
    return name;
}

}

LocalPeer::LocalPeer(const QString& appId, QObject* parent)
    : QObject(parent)
{
    const QString folder = privateRuntimeFolder();
    if (folder.isEmpty()) {
        qWarning() << "LocalPeer: no private runtime folder, single instance is not enforced";
        return;
    }
    const QString base = folder + QStringLiteral("/quarn-") + safeName(appId);
    m_lockPath = base + QStringLiteral(".lock");
    m_socketPath = base + QStringLiteral(".socket");
}

LocalPeer::~LocalPeer()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);   // releases the flock
}

bool LocalPeer::isClient()
{
    // Returns false at once when this peer already holds the lock or has no lock path, which makes
    // repeat calls on the holder false too.
    if (m_lockFd >= 0 || m_lockPath.isEmpty())
        return false;

    // O_CLOEXEC: programs we start (the backup copy) must not inherit the lock.
    const int fd = ::open(QFile::encodeName(m_lockPath).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // With O_NOFOLLOW a symlink at the lock path makes the open fail; the peer then goes on
    // without lock or server.
    if (fd < 0) {
        qWarning() << "LocalPeer: cannot open the lock file" << m_lockPath << ::strerror(errno);
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting; the lock lasts while m_lockFd
    // stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    m_lockFd = fd;

    // We hold the lock, so a socket file left here belongs to a dead holder.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    // UserAccessOption limits the socket to the same user. A listen failure is only logged, so the
    // peer keeps the lock and senders then time out.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath))
        qWarning() << "LocalPeer: cannot listen on" << m_socketPath << m_server->errorString();
    connect(m_server, &QLocalServer::newConnection, this, &LocalPeer::acceptConnections);
    return false;
}

bool LocalPeer::isHeldByOther() const
{
    if (m_lockFd >= 0 || m_lockPath.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(m_lockPath).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // If this probe got the lock, the close just below releases it again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

bool LocalPeer::sendMessage(const QString& message, int timeoutMs)
{
    // A sender that finds the lock free takes it here and returns false: it becomes the holder
    // instead of sending.
    if (!isClient())
        return false;

    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The holder may have taken the lock and not be listening yet: retry until the deadline.
    for (;;) {
        socket.connectToServer(m_socketPath);
        // Each attempt waits at most 500 ms or what is left of the deadline, whichever is less,
        // with 50 ms pauses between attempts.
        if (socket.waitForConnected(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 500))))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }

    const QByteArray body = message.toUtf8();
    QByteArray frame;
    // QDataStream writes big-endian by default, so "hi" goes out as 00 00 00 02 followed by its
    // two bytes.
    QDataStream(&frame, QIODevice::WriteOnly) << static_cast<quint32>(body.size());
    frame += body;
    socket.write(frame);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    // Anything short of all three acknowledgement bytes before the deadline counts as failure.
    while (socket.bytesAvailable() < AckSize) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.read(AckSize) == QByteArray(Ack, AckSize);
}

void LocalPeer::acceptConnections()
{
    // Each connection starts with an empty buffer; readFrom ignores sockets no longer in
    // m_pending, so bytes after a finished or refused frame are dropped.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        m_pending.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_pending.remove(socket);
            socket->deleteLater();
        });
        // Reads at once for data that arrived before readyRead was connected.
        readFrom(socket);
    }
}

void LocalPeer::readFrom(QLocalSocket* socket)
{
    auto it = m_pending.find(socket);
    if (it == m_pending.end())
        return;
    QByteArray& buffer = it.value();
    buffer += socket->readAll();
    // The four-byte length must be complete before it is decoded.
    if (buffer.size() < 4)
        return;

    quint32 length = 0;
    QDataStream(buffer.left(4)) >> length;
    // Refusing before the body arrives stops a client from making the holder buffer more than 1
    // MiB; with length capped, 4 + length cannot overflow.
    if (length > MaxMessageBytes) {
        qWarning() << "LocalPeer: refused a message of" << length << "bytes";
        m_pending.erase(it);
        socket->abort();
        return;
    }
    if (static_cast<quint32>(buffer.size()) < 4 + length)
        return;

    // Bytes past the frame are ignored, and erasing the entry makes later readyRead calls return
    // early.
    const QString message = QString::fromUtf8(buffer.mid(4, static_cast<int>(length)));
    m_pending.erase(it);
    socket->write(Ack, AckSize);
    socket->flush();
    socket->disconnectFromServer();
    // Emitted only after the acknowledgement is handed to the socket, so a slow slot does not hold
    // up the client's receipt.
    emit messageReceived(message);
}
