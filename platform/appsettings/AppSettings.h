#pragma once

#include <memory>

class QSettings;

namespace AppSettings {

// The program's own settings store: organization "Balvik", application "Quarn3",
// native format (an INI file under $XDG_CONFIG_HOME/Balvik/), user scope.
std::unique_ptr<QSettings> open();

}
