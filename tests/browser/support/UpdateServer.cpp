/*
 * Answers one HTTP request per loopback connection from a route table. serve gathers each socket's
 * bytes in m_pending until the header block ends, records the target with its query, answers by
 * path alone and then closes the connection.
 */
#include "UpdateServer.h"

#include <QTcpSocket>

UpdateServer::UpdateServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
    });
}

QString UpdateServer::authority() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(m_server.serverPort());
}

QString UpdateServer::url(const QString& path) const
{
    return QStringLiteral("http://") + authority() + path;
}

int UpdateServer::count(const QByteArray& path) const
{
    int n = 0;
    for (const QByteArray& request : m_requests)
        n += request.split('?').first() == path ? 1 : 0;
    return n;
}

void UpdateServer::serve(QTcpSocket* socket)
{
    // operator[] creates the entry on a socket's first read.
    QByteArray& pending = m_pending[socket];
    pending += socket->readAll();
    if (!pending.contains("\r\n\r\n"))
        return;
    // This is the second space-separated word of the request line, or empty if there is none.
    const QByteArray target = pending.split(' ').value(1);
    m_pending.remove(socket);
    m_requests << target;
    // Unrouted paths get a 404 with a short body; the query is cut off, so "/a?x=1" finds the
    // route "/a".
    const Answer answer = m_routes.value(target.split('?').first(), Answer{404, "not here", {}});
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: "
        + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
    if (!answer.location.isEmpty())
        response += "Location: " + answer.location + "\r\n";
    socket->write(response + "\r\n" + answer.body);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}
