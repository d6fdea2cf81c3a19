#include "TrackingDb.h"

#include <stdexcept>

#include <sqlite3.h>

namespace TrackingDb
{
std::string query(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string result = "error";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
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
} // namespace TrackingDb
