/*
 * Reads and writes a tracking database file through a connection of its own per call, and holds
 * its write lock through one kept connection. query and count open the file read-write without
 * creating it, while execute's plain open may create it. WriteLock keeps one connection inside an
 * exclusive transaction until release or destruction. waitStored polls the tracker's private part
 * until it stops storing.
 */
#include "TrackingDb.h"

#include <stdexcept>

#include <sqlite3.h>

#include "WaitFor.h"
#include "YktTracker.h"
#include "YktTrackerPrivate.h"

namespace TrackingDb
{
std::string query(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    // Stays "error" when opening, preparing or stepping fails.
    std::string result = "error";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // A locked file is retried for up to five seconds before a step fails.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(statement, 0);
                result = text ? reinterpret_cast<const char*>(text) : "";
            } else if (rc == SQLITE_DONE) {
                result = "";
            }
        }
        sqlite3_finalize(statement);
    }
    // Opening may leave a handle even when it fails, so it is closed either way.
    sqlite3_close(db);
    return result;
}

long long count(const std::string& file, const std::string& table)
{
    const std::string text = query(file, "select count(*) from " + table);
    return text == "error" ? -1 : std::stoll(text);
}

void execute(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite: " + message);
}

WriteLock::WriteLock(const std::string& file)
{
    // No busy time-out is set, so a file held elsewhere makes this fail at once and m_held stays
    // false.
    if (sqlite3_open(file.c_str(), &m_db) == SQLITE_OK)
        m_held = sqlite3_exec(m_db, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
}

WriteLock::~WriteLock()
{
    release();
    sqlite3_close(m_db);
}

long long WriteLock::count(const std::string& table) const
{
    sqlite3_stmt* statement = nullptr;
    // Stays -1 when preparing or stepping fails.
    long long result = -1;
    const std::string sql = "select count(*) from " + table;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        result = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return result;
}

void WriteLock::release()
{
    if (m_held)
        sqlite3_exec(m_db, "commit", nullptr, nullptr, nullptr);
    // A second release commits nothing, so the destructor's call after an explicit one is
    // harmless.
    m_held = false;
}

bool waitStored(YktTracker& tracker, std::chrono::milliseconds deadline)
{
    return waitFor([&tracker] { return !tracker.d_func()->isStoring(); }, deadline);
}
} // namespace TrackingDb
