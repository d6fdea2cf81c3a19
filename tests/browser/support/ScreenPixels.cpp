#include "ScreenPixels.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace ScreenPixels {

QImage grab()
{
    QCoreApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

int lit(const QImage& screen, const QRect& box, int above)
{
    const QRect inside = box & screen.rect();
    int count = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (qMax(c.red(), qMax(c.green(), c.blue())) > above)
                ++count;
        }
    }
    return count;
}

}
