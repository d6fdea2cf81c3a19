/*
 * grab first processes pending events, then captures the whole primary screen (window 0). lit
 * counts the pixels in a box whose brightest channel is above `above`, and litBounds returns their
 * bounding rectangle. The box is clipped to the image first.
 */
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

namespace {

// With above = 200, the pixel (250, 10, 10) counts and (200, 200, 200) does not.
template <typename Visit>
void eachLit(const QImage& screen, const QRect& box, int above, Visit visit)
{
    const QRect inside = box & screen.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (qMax(c.red(), qMax(c.green(), c.blue())) > above)
                visit(x, y);
        }
    }
}

}

int lit(const QImage& screen, const QRect& box, int above)
{
    int count = 0;
    eachLit(screen, box, above, [&count](int, int) { ++count; });
    return count;
}

QRect litBounds(const QImage& screen, const QRect& box, int above)
{
    QRect bounds;
    // Uniting with a null QRect yields the pixel's rectangle, so the result is null when nothing
    // is lit.
    eachLit(screen, box, above, [&bounds](int x, int y) { bounds |= QRect(x, y, 1, 1); });
    return bounds;
}

}
