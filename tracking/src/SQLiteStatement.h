#pragma once

#include <string>

struct sqlite3;
struct sqlite3_stmt;

// One prepared statement, finalised at destruction. A statement that could not be
// prepared (no connection, bad SQL, unreadable file) reports !isPrepared() and every
// step fails.
class SQLiteStatement
{
public:
    SQLiteStatement(sqlite3* db, const char* sql);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    bool isPrepared() const { return m_statement != nullptr; }
    // Parameters count from 1; texts are bound with their exact lengths.
    void bind(int index, const std::string& text);
    void bind(int index, int value);
    // True while a row is available.
    bool nextRow();
    // True when the statement ran to its end.
    bool execute();
    void reset();

    int columnInt(int column) const;
    bool isIntegerColumn(int column) const;
    // NULL reads as the empty text.
    std::string columnText(int column) const;

private:
    sqlite3_stmt* m_statement = nullptr;
};
