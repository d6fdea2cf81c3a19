#pragma once

// Outside programs as the tests run them: curl, rhash, bzip2 and the like.

#include <string>

// What a shell command printed on its standard output. `status`, when given, receives
// the command's wait status (left alone when the command could not be started).
std::string commandOutput(const std::string& command, int* status = nullptr);
// text in single quotes for the shell, whatever it holds.
std::string shellQuote(const std::string& text);
// The TTH that rhash computes for a file, in upper-case base32.
std::string rhashTTH(const std::string& path);
