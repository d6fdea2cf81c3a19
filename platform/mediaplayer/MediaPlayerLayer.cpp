#include "mediaplayer/MediaPlayerLayer.h"

#include <QFile>
#include <QtDebug>

// The resource lives in a static library: make sure it is linked in. Q_INIT_RESOURCE must
// be used outside any namespace.
static void initMediaPlayerResource()
{
    Q_INIT_RESOURCE(mediaplayer);
}

namespace MediaPlayerLayer {

QString script()
{
    static const QString text = [] {
        initMediaPlayerResource();
        QFile file(QStringLiteral(":/mediaplayer/MediaPlayerObject.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "media player script missing:" << file.errorString();
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

}
