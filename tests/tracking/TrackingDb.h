#pragma once

#include <string>

// Reads and writes a tracking database from outside, through a connection of its own,
// as another program would.
namespace TrackingDb
{
// The first column of the first row as text ("" when there is none); "error" when the
// statement fails.
std::string query(const std::string& file, const std::string& sql);
long long count(const std::string& file, const std::string& table);
void execute(const std::string& file, const std::string& sql);
} // namespace TrackingDb
