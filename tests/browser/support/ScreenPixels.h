#pragma once

#include <QImage>
#include <QRect>

// What the X server shows: a video element's picture is there, while a widget's own
// painting (QWidget::grab) may not show it as it is.
namespace ScreenPixels {

// The whole screen now, after the pending events are handled.
QImage grab();
// Pixels of `box` (screen coordinates) with a colour channel above `above` (0 to 255).
int lit(const QImage& screen, const QRect& box, int above);
// The smallest rectangle that holds every such pixel of `box`; empty when there is none.
QRect litBounds(const QImage& screen, const QRect& box, int above);

}
