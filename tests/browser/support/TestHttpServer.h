#pragma once

#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <QTcpServer>

// A small HTTP/1.1 server on 127.0.0.1 for the link service tests. Each route answers
// with a fixed status and headers; every request is recorded as "METHOD /path".
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        // When set, a GET answer announces a body this long and sends only its first
        // SentOfHugeBody bytes, then keeps the connection open: a body that never ends.
        qint64 hugeBody = 0;
    };
    static constexpr qint64 SentOfHugeBody = 1024 * 1024;

    TestHttpServer();

    void route(const QByteArray& path, const Answer& answer) { m_routes.insert(path, answer); }
    QString url(const QString& path) const;
    const QStringList& requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QByteArray, Answer> m_routes;
    QStringList m_requests;
};
