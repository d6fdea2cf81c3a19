#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A stand-in update server on 127.0.0.1: answers GETs by path (the query is ignored) and
// records each request target.
class UpdateServer : public QObject
{
public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        QByteArray location;
    };

    UpdateServer();

    QString authority() const;
    QString url(const QString& path) const;
    void route(const QByteArray& path, const Answer& answer) { m_routes.insert(path, answer); }
    const QList<QByteArray>& requests() const { return m_requests; }
    // How many requests asked for the path.
    int count(const QByteArray& path) const;

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QByteArray, Answer> m_routes;
    QHash<QTcpSocket*, QByteArray> m_pending;
    QList<QByteArray> m_requests;
};
