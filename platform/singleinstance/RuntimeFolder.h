#pragma once

#include <QString>

// The per-user folder for the instance lock and socket: $XDG_RUNTIME_DIR when it is a
// folder of ours, else a 0700 folder under the user's cache folder (never a shared /tmp
// name another user could have created first). Empty when no private folder can be had.
QString privateRuntimeFolder();
