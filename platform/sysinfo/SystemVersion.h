#pragma once

#include <string>

// The system's name and version for texts that name the operating system (the analytics
// user agent): "Linux/<major>.<minor>" from the running kernel's release (uname), for
// example "Linux/6.1"; "Linux/0.0" when the release cannot be read.
std::string systemVersionName();
