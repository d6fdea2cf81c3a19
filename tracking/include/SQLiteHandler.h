#pragma once

#include <memory>
#include <string>

#include "YktStorage.h"

struct sqlite3;
class YktEvent;

// The tracker's store on an SQLite 3 file (serialised threading mode, so one connection
// serves both of the tracker's threads). A file that cannot be opened gives a store that
// keeps nothing. A copy shares the connection of its source.
class SQLiteHandler : public YktStorage
{
public:
    // "lirna-tracking.db" in the working directory.
    SQLiteHandler();
    explicit SQLiteHandler(const std::string& path);
    ~SQLiteHandler() override;
    SQLiteHandler(const SQLiteHandler&) = default;
    SQLiteHandler& operator=(const SQLiteHandler&) = default;

    std::string loadClientId() override;
    void saveClientId(const std::string& clientId) override;
    void saveTransaction(YktTracker* tracker, YktTransaction* transaction) override;
    void removeTransaction(YktTransaction* transaction) override;
    void removeTransactions(std::list<YktTransaction*>* transactions) override;
    // Rows whose date or service type cannot be read are deleted and skipped.
    std::list<YktTransaction*> loadTransactions() override;

private:
    void init(const std::string& path);
    void recreateTables();
    int loadDBVersion();
    void saveDBVersion();
    bool saveEventParams(YktEvent* event, int id);
    void loadEventParams(YktEvent* event, int id);

    std::shared_ptr<sqlite3> m_db;
};
