#pragma once

#include <string>

namespace SysInfo
{
// "Linux/<major>.<minor>" from the running kernel's release (uname), for example
// "Linux/6.1"; "Linux/0.0" when the release cannot be read.
std::string systemNameAndVersion();
} // namespace SysInfo
