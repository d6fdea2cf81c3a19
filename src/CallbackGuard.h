#pragma once

#include <string>

// For catch (...) blocks at the entry of a C callback (libevent, threads): the text of
// the exception being handled, whatever its type.
std::string currentExceptionText() noexcept;
