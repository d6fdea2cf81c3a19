/*
 * Logs each script request and turns it into the matching signal.
 */
#include "FullScreen.h"

#include <QtDebug>

void FullScreen::setFullScreen(bool fullScreen)
{
    qInfo() << "FullScreen::setFullScreen" << fullScreen;
    if (fullScreen)
        emit fullScreenRequested();
    else
        emit cancelFullScreenRequested();
}
