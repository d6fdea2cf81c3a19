/*
 * Brings a window to the front: activate shows it first, while raise leaves a hidden window
 * hidden.
 */
#include "activation/Foreground.h"

#include <QWidget>

namespace Foreground {

void activate(QWidget* window)
{
    if (!window)
        return;
    window->show();
    raise(window);
}

void raise(QWidget* window)
{
    if (!window || !window->isVisible())
        return;
    // Clearing only the minimised bit keeps a maximised state.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

}
