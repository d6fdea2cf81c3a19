#pragma once

class QSettings;
class QString;

namespace MagnetLinks {

// The desktop id under which the program handles magnet links.
extern const char DesktopId[];

// Makes the program the user's magnet-link handler. A different handler that was the
// default before is kept in the settings as "magnet/Previous".
void registerProgram(const QString& programPath, QSettings& settings);

}
