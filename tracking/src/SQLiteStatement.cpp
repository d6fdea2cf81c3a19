/*
 * Wraps one sqlite3 prepared statement: the constructor prepares it, bind and reset feed it,
 * nextRow or execute step it, and the column readers read the current row.
 */
#include "SQLiteStatement.h"

#include <sqlite3.h>

SQLiteStatement::SQLiteStatement(sqlite3* db, const char* sql)
{
    // A null connection skips preparing and leaves m_statement null. A failed prepare is finalised
    // and cleared, so isPrepared() is false and both step calls return false.
    if (db && sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

SQLiteStatement::~SQLiteStatement()
{
    sqlite3_finalize(m_statement);
}

void SQLiteStatement::bind(int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away once bind returns.
    sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SQLiteStatement::bind(int index, int value)
{
    sqlite3_bind_int(m_statement, index, value);
}

bool SQLiteStatement::nextRow()
{
    return m_statement && sqlite3_step(m_statement) == SQLITE_ROW;
}

bool SQLiteStatement::execute()
{
    return m_statement && sqlite3_step(m_statement) == SQLITE_DONE;
}

void SQLiteStatement::reset()
{
    if (!m_statement)
        return;
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int SQLiteStatement::columnInt(int column) const
{
    return sqlite3_column_int(m_statement, column);
}

bool SQLiteStatement::isIntegerColumn(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_INTEGER;
}

std::string SQLiteStatement::columnText(int column) const
{
    const auto* text = sqlite3_column_text(m_statement, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(m_statement, column)));
}
