#pragma once

#include <chrono>
#include <string>

#include "WaitFor.h"

struct sqlite3;
class YktTracker;

// Reads and writes a tracking database from outside, through a connection of its own,
// as another program would.
namespace TrackingDb
{
// The first column of the first row as text ("" when there is none); "error" when the
// statement fails.
std::string query(const std::string& file, const std::string& sql);
long long count(const std::string& file, const std::string& table);
void execute(const std::string& file, const std::string& sql);

// Holds the file's write lock ("begin exclusive") until release() or destruction.
class WriteLock
{
public:
    explicit WriteLock(const std::string& file);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool isHeld() const { return m_held; }
    // Through the lock holder's own connection, which sees the file as it is.
    long long count(const std::string& table) const;
    void release();

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

// The tracker stores events on its own thread: waits until it has stored every event
// handed to it so far; false when the deadline passes first.
bool waitStored(YktTracker& tracker, std::chrono::milliseconds deadline = HangDeadline);
} // namespace TrackingDb
