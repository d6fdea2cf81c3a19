#include "SQLiteHandler.h"

#include <sqlite3.h>

#include "SQLiteStatement.h"
#include "YktEvent.h"
#include "YktTransaction.h"

namespace
{
constexpr int SchemaVersion = 2;
constexpr const char* DefaultFileName = "lirna-tracking.db";
// Wait for a lock held by another connection to the same file instead of failing.
constexpr int BusyTimeoutMs = 5000;

// Column positions of "select * from transactions".
enum TransactionColumn {
    ColId = 0, ColApiVersion, ColSessionId, ColClientId, ColServiceType,
    ColEventName, ColDate, ColUserAgent, ColVext
};

bool execute(sqlite3* db, const char* sql)
{
    SQLiteStatement statement(db, sql);
    return statement.execute();
}

// Holds the connection's own mutex over several calls, so that a statement and
// sqlite3_last_insert_rowid are not split by the other thread's statements.
class ConnectionLock
{
public:
    explicit ConnectionLock(sqlite3* db) : m_mutex(db ? sqlite3_db_mutex(db) : nullptr) { sqlite3_mutex_enter(m_mutex); }
    ~ConnectionLock() { sqlite3_mutex_leave(m_mutex); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* m_mutex;
};

// Several statements stored as one: all of them or, after a failure or a kill at any
// point, none. Rolled back unless committed.
class WriteTransaction
{
public:
    explicit WriteTransaction(sqlite3* db) : m_db(db), m_open(execute(db, "begin immediate")) {}
    ~WriteTransaction()
    {
        if (m_open)
            execute(m_db, "rollback");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool isOpen() const { return m_open; }
    bool commit()
    {
        if (!m_open || !execute(m_db, "commit"))
            return false;
        m_open = false;
        return true;
    }

private:
    sqlite3* m_db;
    bool m_open;
};
} // namespace

SQLiteHandler::SQLiteHandler()
{
    init(DefaultFileName);
}

SQLiteHandler::SQLiteHandler(const std::string& path)
{
    init(path);
}

SQLiteHandler::~SQLiteHandler() = default;

void SQLiteHandler::init(const std::string& path)
{
    sqlite3* db = nullptr;
    // Serialised mode: the tracker's two threads share this one connection.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    // With a write-ahead log a commit is one append and no disk flush (the log is synced
    // at checkpoints), so the tracker's thread stores an event cheaply. A killed process
    // loses nothing committed.
    execute(db, "PRAGMA journal_mode=WAL");
    execute(db, "PRAGMA synchronous=NORMAL");
    m_db.reset(db, [](sqlite3* connection) { sqlite3_close_v2(connection); });
    recreateTables();
}

void SQLiteHandler::recreateTables()
{
    sqlite3* db = m_db.get();
    if (loadDBVersion() != SchemaVersion) {
        // Another layout: queued events go, the client id stays.
        if (!execute(db, "drop table if exists transactions") ||
            !execute(db, "drop table if exists event_params") ||
            !execute(db, "create table if not exists dbinfo (version integer)"))
            return;
        saveDBVersion();
    }
    for (const char* sql : {
             "create table if not exists tracker (tracker_id integer primary key autoincrement,cid text)",
             "create table if not exists transactions (transaction_id integer primary key autoincrement,"
             "api_version text default NULL,session_id text default NULL,client_id text default NULL,"
             "service_type integer,event_name text default NULL,date integer,user_agent text default NULL,"
             "vext text default NULL,retry_count integer default 0)",
             "create table if not exists event_params (param_id integer primary key autoincrement,"
             "transaction_id integer,name text default NULL,value text default NULL)",
             // An event's variables are found and deleted by its id: without this, each
             // look-up scans the whole table. Older files gain it when opened.
             "create index if not exists event_params_transaction_id on event_params(transaction_id)"}) {
        if (!execute(db, sql))
            return;
    }
}

int SQLiteHandler::loadDBVersion()
{
    SQLiteStatement statement(m_db.get(), "select version from dbinfo LIMIT 1");
    return statement.nextRow() ? statement.columnInt(0) : 0;
}

void SQLiteHandler::saveDBVersion()
{
    ConnectionLock guard(m_db.get());
    if (!execute(m_db.get(), "delete from dbinfo"))
        return;
    SQLiteStatement insert(m_db.get(), "insert into dbinfo(version) values(?)");
    insert.bind(1, SchemaVersion);
    insert.execute();
}

std::string SQLiteHandler::loadClientId()
{
    SQLiteStatement statement(m_db.get(), "select cid from tracker LIMIT 1");
    return statement.nextRow() ? statement.columnText(0) : std::string();
}

void SQLiteHandler::saveClientId(const std::string& clientId)
{
    SQLiteStatement statement(m_db.get(), "insert into tracker(cid) values(?)");
    statement.bind(1, clientId);
    statement.execute();
}

void SQLiteHandler::saveTransaction(YktTracker* /*tracker*/, YktTransaction* transaction)
{
    sqlite3* db = m_db.get();
    if (!db || !transaction)
        return;
    // The other thread's statements stay out of this one's transaction.
    ConnectionLock guard(db);
    WriteTransaction write(db);
    if (!write.isOpen())
        return;
    SQLiteStatement insert(db,
        "insert into transactions(api_version, session_id, client_id, service_type,event_name, date, "
        "user_agent, vext) values(?, ?, ?, ?, ?, ?, ?, ?)");
    YktEvent* event = transaction->getEvent();
    insert.bind(1, transaction->getApiVersion());
    insert.bind(2, transaction->getSessionId());
    insert.bind(3, transaction->getClientId());
    insert.bind(4, static_cast<int>(event->getServiceType()));
    insert.bind(5, event->getEventName());
    insert.bind(6, transaction->getDateString());
    insert.bind(7, transaction->getUserAgent());
    insert.bind(8, transaction->getVersionExtension());
    if (!insert.execute())
        return;
    const int id = static_cast<int>(sqlite3_last_insert_rowid(db));
    // An event without all its variables would be sent wrong: it is stored whole or not
    // at all (the tracker still sends it from memory).
    if (!saveEventParams(event, id) || !write.commit())
        return;
    transaction->setId(id);
}

bool SQLiteHandler::saveEventParams(YktEvent* event, int id)
{
    SQLiteStatement insert(m_db.get(), "insert into event_params(transaction_id, name, value) values (?, ?, ?)");
    if (!insert.isPrepared())
        return false;
    for (const auto& [name, value] : event->getEventParams()) {
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, value);
        if (!insert.execute())
            return false;
        insert.reset();
    }
    return true;
}

void SQLiteHandler::removeTransaction(YktTransaction* transaction)
{
    std::list<YktTransaction*> one{transaction};
    removeTransactions(&one);
}

void SQLiteHandler::removeTransactions(std::list<YktTransaction*>* transactions)
{
    if (!transactions)
        return;
    SQLiteStatement deleteTransaction(m_db.get(), "delete from transactions where transaction_id = ?");
    SQLiteStatement deleteParams(m_db.get(), "delete from event_params where transaction_id = ?");
    if (!deleteTransaction.isPrepared() || !deleteParams.isPrepared())
        return;
    // An event goes with its variables: a kill in between leaves both.
    ConnectionLock guard(m_db.get());
    WriteTransaction write(m_db.get());
    if (!write.isOpen())
        return;
    for (const YktTransaction* transaction : *transactions) {
        if (!transaction)
            continue;
        deleteTransaction.bind(1, transaction->getId());
        const bool deleted = deleteTransaction.execute();
        deleteTransaction.reset();
        deleteParams.bind(1, transaction->getId());
        if (!deleted || !deleteParams.execute())
            return;
        deleteParams.reset();
    }
    write.commit();
}

std::list<YktTransaction*> SQLiteHandler::loadTransactions()
{
    std::list<YktTransaction*> loaded;
    std::list<YktTransaction*> unreadable;
    {
        SQLiteStatement select(m_db.get(), "select * from transactions");
        while (select.nextRow()) {
            auto* transaction = new YktTransaction(new YktEvent(
                select.columnText(ColEventName),
                static_cast<YktTracker::ServiceType_t>(select.columnInt(ColServiceType))));
            transaction->setId(select.columnInt(ColId));
            transaction->setApiVersion(select.columnText(ColApiVersion));
            transaction->setSessionId(select.columnText(ColSessionId));
            transaction->setClientId(select.columnText(ColClientId));
            transaction->setUserAgent(select.columnText(ColUserAgent));
            transaction->setVersionExtension(select.columnText(ColVext));
            transaction->setState(YktTransaction::StatePending);
            // A row that cannot be read would fail again at every start: it goes.
            if (!select.isIntegerColumn(ColServiceType) ||
                !transaction->setDate(select.columnText(ColDate))) {
                unreadable.push_back(transaction);
                continue;
            }
            loaded.push_back(transaction);
        }
    }
    for (YktTransaction* transaction : loaded)
        loadEventParams(transaction->getEvent(), transaction->getId());
    removeTransactions(&unreadable);
    for (YktTransaction* transaction : unreadable)
        delete transaction;
    return loaded;
}

void SQLiteHandler::loadEventParams(YktEvent* event, int id)
{
    SQLiteStatement select(m_db.get(), "select name, value from event_params where transaction_id = ?");
    select.bind(1, id);
    while (select.nextRow())
        event->addVariable(select.columnText(0), select.columnText(1));
}
