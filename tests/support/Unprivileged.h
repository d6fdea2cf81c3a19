#pragma once

#include <functional>
#include <string>

// The result of runUnprivileged when the child cannot become "nobody" (root of a user
// namespace): the caller skips, since root bypasses the permissions under test.
constexpr int CannotDropPrivileges = 100;

// Runs the check without the power to override permissions: as it is for an ordinary
// user, as "nobody" in a child process for root. Returns the check's result (an exit
// code: keep it below 100), or CannotDropPrivileges.
int runUnprivileged(const std::function<int()>& check);

// Gives the path and everything below it to the user that runUnprivileged runs as, so
// that the check can write there (nothing for an ordinary user, who owns it already).
void handToUnprivileged(const std::string& path);
