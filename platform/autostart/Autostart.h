#pragma once

#include <QString>

namespace Autostart {

// Writes (enable) or removes $XDG_CONFIG_HOME/autostart/<entryName>.desktop, which runs
// the program at log-on.
bool setEnabled(const QString& entryName, const QString& programPath, bool enable);

// True when that file exists and runs exactly this program.
bool isEnabledFor(const QString& entryName, const QString& programPath);

}
