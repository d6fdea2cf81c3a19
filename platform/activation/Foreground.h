#pragma once

class QWidget;

namespace Foreground {

// Shows the window, takes it out of the minimised state, raises it and asks the window
// manager to give it the focus.
void activate(QWidget* window);

// Takes a shown window out of the minimised state, raises it and asks for the focus; a
// window the user hid (to the tray) stays hidden.
void raise(QWidget* window);

}
