#pragma once

#include <string>

namespace RandomId
{
// A random UUID, version 4: 36 lower-case characters with dashes.
std::string uuid();
} // namespace RandomId
