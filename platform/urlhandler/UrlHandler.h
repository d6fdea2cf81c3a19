#pragma once

#include <QString>

namespace UrlHandler {

// Writes $XDG_DATA_HOME/applications/<desktopId> that opens URLs of the scheme with the
// program, and makes it the user's default handler with `xdg-mime default`.
bool registerProgram(const QString& desktopId, const QString& name, const QString& programPath,
                     const QString& scheme);

// The desktop id of the user's default handler of the scheme, as `xdg-mime query default`
// reports it; empty when there is none or xdg-mime cannot be run.
QString defaultHandler(const QString& scheme);

}
