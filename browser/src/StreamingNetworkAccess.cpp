/*
 * Decides which requests are media streams and caps the read buffer of only those replies. Every
 * other request keeps Qt's default reply.
 */
#include "StreamingNetworkAccess.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

bool StreamingNetworkAccess::isStream(Operation op, const QNetworkRequest& request)
{
    const QUrl& url = request.url();
    // Only a plain http GET whose path is exactly /play counts; the query plays no part.
    if (op != GetOperation || url.scheme() != QLatin1String("http") || url.path() != QLatin1String("/play"))
        return false;
    const QString host = url.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

QNetworkReply* StreamingNetworkAccess::createRequest(Operation op, const QNetworkRequest& request, QIODevice* data)
{
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, data);
    if (reply && isStream(op, request))
        reply->setReadBufferSize(StreamReadBuffer);
    return reply;
}
