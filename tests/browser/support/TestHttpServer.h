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
    };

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
