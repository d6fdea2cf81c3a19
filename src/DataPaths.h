#pragma once

#include <string>

// The engine's data folder and its "Incomplete/" sub-folder, both ending in '/'.
// Set once by initDataPaths() when the engine object is made.
extern std::string dataPath;
extern std::string incompletePath;

// $XDG_DATA_HOME/tamsken/ (by default ~/.local/share/tamsken/); when no home can be
// found, the folder of the host executable.
void initDataPaths();
