/*
 * Answers loopback HTTP requests from the route table. The constructor listens on a free port and
 * passes each socket's new data to serve, which records each complete request and writes its
 * route's answer. Connections stay open until the peer closes them.
 */
#include "TestHttpServer.h"

#include <QTcpSocket>

TestHttpServer::TestHttpServer()
{
    // Port 0 lets the system pick a free port, which url reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString TestHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

void TestHttpServer::serve(QTcpSocket* socket)
{
    // Bytes left after the last complete header block wait in the socket's "buffer" property until
    // more data arrives.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        buffer.remove(0, end + 4);
        if (requestLine.size() < 2)
            continue;
        m_requests << QString::fromLatin1(requestLine.at(0) + ' ' + requestLine.at(1));
        const auto it = m_routes.constFind(requestLine.at(1));
        const Answer answer = it != m_routes.cend() ? *it : Answer{404, {}};
        QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
        // A HEAD answer keeps the 200 Content-Length of 4 but sends no body.
        const QByteArray body = requestLine.at(0) == "HEAD" ? QByteArray() : QByteArray("body");
        for (const auto& header : answer.headers)
            response += header.first + ": " + header.second + "\r\n";
        if (answer.hugeBody > 0 && requestLine.at(0) == "GET") {
            response += "Content-Length: " + QByteArray::number(answer.hugeBody) + "\r\n\r\n";
            response += QByteArray(static_cast<int>(SentOfHugeBody), 'x');
            socket->write(response);
            continue;
        }
        // Non-200 answers carry an empty body with Content-Length 0.
        response += "Content-Length: " + QByteArray::number(answer.status == 200 ? 4 : 0) + "\r\n\r\n";
        if (answer.status == 200)
            response += body;
        socket->write(response);
    }
    socket->setProperty("buffer", buffer);
}
