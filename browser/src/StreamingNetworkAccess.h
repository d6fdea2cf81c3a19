#pragma once

#include <QNetworkAccessManager>

// The network access of the program's page. Its media element reads the engine's /play
// stream, and Qt's network thread reads a reply's socket into the reply as fast as data
// comes unless the reply's read buffer is bounded: a film would be read whole into the
// heap within seconds, however slowly it plays. A stream's reply holds at most
// StreamReadBuffer bytes the player has not taken, so the socket is read as the film
// plays, and TCP holds the engine back meanwhile (a paused player reads nothing).
class StreamingNetworkAccess : public QNetworkAccessManager
{
public:
    static constexpr qint64 StreamReadBuffer = 4 * 1024 * 1024;

    using QNetworkAccessManager::QNetworkAccessManager;

    // A GET of the engine's /play (a loopback host).
    static bool isStream(Operation op, const QNetworkRequest& request);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override;
};
