#pragma once

#include <QString>

namespace UrlHandler {

// Writes $XDG_DATA_HOME/applications/<desktopId> that opens URLs of the scheme with the
// program, and makes it the user's default handler with `xdg-mime default`.
bool registerProgram(const QString& desktopId, const QString& name, const QString& programPath,
                     const QString& scheme);

// True when <desktopId> already opens URLs of the scheme with the program and is the user's
// default handler of it in $XDG_CONFIG_HOME/mimeapps.list; read from the files, without
// running xdg-mime.
bool isRegistered(const QString& desktopId, const QString& programPath, const QString& scheme);

// The desktop id of the user's default handler of the scheme, as `xdg-mime query default`
// reports it; empty when there is none or xdg-mime cannot be run.
QString defaultHandler(const QString& scheme);

// Ends the xdg-mime runs under way at once and starts no more, from any thread: a program
// that quits does not wait for a registration.
void cancel();

}
