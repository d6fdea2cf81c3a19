/*
 * Exercises SQLiteHandler against real database files in a per-test sandbox folder, saving and
 * loading transactions made by makeTransaction and reading the tables back through TrackingDb. The
 * tests cover a new file's schema, a full round trip, all-or-nothing saving and removal forced by
 * triggers, and files of another schema version. They also cover unreadable rows, a path that
 * cannot be opened, copies sharing a connection, and an older file gaining its index.
 * StatementWork registers an SQLite auto extension so that each connection opened while it lives
 * reports every finished statement run with its step counts.
 */
#include "SQLiteHandler.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Sandbox.h"
#include "TrackingDb.h"
#include "YktEvent.h"
#include "YktTransaction.h"

namespace
{
// Every field but the event is fixed, so a loaded transaction can be compared with these literals;
// the empty session id lets the round trip check that an empty text is stored as text, not NULL.
std::unique_ptr<YktTransaction> makeTransaction(const std::string& name,
                                                const std::map<std::string, std::string>& variables)
{
    auto* event = new YktEvent(name, YktTracker::ServiceEngine);
    event->addVariables(variables);
    auto transaction = std::make_unique<YktTransaction>(event);
    transaction->setDate("2013-Jan-05 14:03:22");
    transaction->setApiVersion("2");
    transaction->setClientId("cid-1");
    transaction->setSessionId("");
    transaction->setUserAgent("Tamsken/1.0.7 Linux/6.1 desktop");
    transaction->setVersionExtension("2");
    return transaction;
}

// The test frees the transactions loadTransactions returned, one by one, and empties the list.
void deleteAll(std::list<YktTransaction*>& transactions)
{
    for (YktTransaction* transaction : transactions)
        delete transaction;
    transactions.clear();
}

// The work of every statement run on the connections opened while it lives (the
// handler's own among them, through an automatic extension), counted by SQLite itself.
class StatementWork
{
public:
    // The counts of one run: virtual machine steps, and steps taken by full table scans, so 0
    // full-scan steps means no table was read row by row.
    struct Run
    {
        int vmSteps;
        int fullScanSteps;
    };

    // Only one may live at a time: s_current points to it, and the auto extension reaches only
    // connections opened after this constructor.
    StatementWork()
    {
        s_current = this;
        // The one function type that matches every other.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach));
    }
    ~StatementWork()
    {
        // Unregistered so later connections get no trace; connections that already have it keep
        // calling onRunEnd, which does nothing once s_current is null.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&attach));
        s_current = nullptr;
    }
    StatementWork(const StatementWork&) = delete;
    StatementWork& operator=(const StatementWork&) = delete;

    // Runs whose SQL text equals sql exactly, in order of completion; a statement worded
    // differently is not found.
    std::vector<Run> runsOf(const std::string& sql) const
    {
        std::vector<Run> found;
        for (const auto& [text, run] : m_runs)
            if (text == sql)
                found.push_back(run);
        return found;
    }

private:
    // Called by SQLite for each new connection; installs a profile trace, which fires once when a
    // run of a statement ends.
    static int attach(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &onRunEnd, nullptr);
        return SQLITE_OK;
    }
    // For a profile event the third argument is the statement and the fourth its elapsed time,
    // which is not used.
    static int onRunEnd(unsigned, void*, void* statementPointer, void*)
    {
        auto* statement = static_cast<sqlite3_stmt*>(statementPointer);
        if (s_current) {
            // Read and reset: a statement that is reset and run again counts each run alone.
            s_current->m_runs.emplace_back(sqlite3_sql(statement),
                Run {sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1),
                     sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1)});
        }
        return 0;
    }

    static inline StatementWork* s_current = nullptr;
    // sqlite3_sql gives the text as prepared, with ? for parameters, which is what runsOf is asked
    // for.
    std::vector<std::pair<std::string, Run>> m_runs;
};

class SQLiteHandlerTest : public ::testing::Test
{
protected:
    Sandbox m_sandbox;
    const std::string m_file = m_sandbox.path() + "/lirna-tracking.db";
};

TEST_F(SQLiteHandlerTest, newFileGetsVersionTwoAndTheFourTables)
{
    // Constructing the handler alone creates the schema: one dbinfo row holding 2, and empty
    // tracker, transactions and event_params tables.
    SQLiteHandler handler(m_file);
    EXPECT_EQ(TrackingDb::query(m_file, "select version from dbinfo"), "2");
    EXPECT_EQ(TrackingDb::count(m_file, "dbinfo"), 1);
    for (const char* table : {"tracker", "transactions", "event_params"})
        EXPECT_EQ(TrackingDb::count(m_file, table), 0) << table;
}

TEST_F(SQLiteHandlerTest, savedTransactionSurvivesReopeningAndRemovalLeavesNoRow)
{
    auto saved = makeTransaction("p2p/search", {{"query", "a b"}, {"count", "3"}, {"type", "1"}});
    {
        SQLiteHandler handler(m_file);
        handler.saveClientId("cid-1");
        // A successful save sets the transaction's id to its new row, above 0; the three variables
        // are then counted under that id.
        handler.saveTransaction(nullptr, saved.get());
    }
    ASSERT_GT(saved->getId(), 0);
    const std::string id = std::to_string(saved->getId());
    EXPECT_EQ(TrackingDb::count(m_file, "event_params where transaction_id = " + id), 3);
    // The date column holds the text form, although it is declared integer.
    EXPECT_EQ(TrackingDb::query(m_file, "select date from transactions"), "2013-Jan-05 14:03:22");
    EXPECT_EQ(TrackingDb::query(m_file, "select typeof(session_id) from transactions"), "text");

    SQLiteHandler reopened(m_file);
    EXPECT_EQ(reopened.loadClientId(), "cid-1");
    std::list<YktTransaction*> loaded = reopened.loadTransactions();
    ASSERT_EQ(loaded.size(), 1u);
    const YktTransaction& t = *loaded.front();
    EXPECT_EQ(t.getId(), saved->getId());
    EXPECT_EQ(t.getState(), YktTransaction::StatePending);
    EXPECT_EQ(t.getApiVersion(), "2");
    EXPECT_EQ(t.getClientId(), "cid-1");
    EXPECT_EQ(t.getSessionId(), "");
    EXPECT_EQ(t.getUserAgent(), "Tamsken/1.0.7 Linux/6.1 desktop");
    EXPECT_EQ(t.getVersionExtension(), "2");
    EXPECT_EQ(t.getDateString(), "2013-Jan-05 14:03:22");
    EXPECT_EQ(t.getEvent()->getEventName(), "p2p/search");
    EXPECT_EQ(t.getEvent()->getServiceType(), YktTracker::ServiceEngine);
    // The map compares in key order, so the variables are checked whatever order they were saved
    // or loaded in.
    EXPECT_EQ(t.getEvent()->getEventParams(),
              (std::map<std::string, std::string>{{"count", "3"}, {"query", "a b"}, {"type", "1"}}));

    // Removing the loaded transaction deletes its row and all three of its variable rows.
    reopened.removeTransaction(loaded.front());
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 0);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 0);
    deleteAll(loaded);
}

// An event is stored whole or not at all: a variable that cannot be stored (here a
// trigger refuses the third; a kill or a full disk does the same) leaves no half event,
// and a removal that fails half-way leaves the event with all its variables.
TEST_F(SQLiteHandlerTest, eventIsStoredAndRemovedWithAllItsVariablesOrNotAtAll)
{
    SQLiteHandler handler(m_file);
    auto kept = makeTransaction("kept", {{"a", "1"}, {"b", "2"}});
    handler.saveTransaction(nullptr, kept.get());
    ASSERT_GT(kept->getId(), 0);

    // The trigger aborts the insert of variable 'c' after 'a' and 'b' of the same event went in;
    // the counts show that those two were rolled back with the transaction row, leaving only
    // 'kept' and its two variables.
    TrackingDb::execute(m_file, "create trigger refuse before insert on event_params when new.name = 'c' "
                                "begin select raise(abort, 'refused'); end");
    auto refused = makeTransaction("refused", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    handler.saveTransaction(nullptr, refused.get());
    EXPECT_EQ(refused->getId(), 0);
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 1);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 2);

    // Now every delete from event_params aborts, so removing 'kept' fails at its variables; its
    // transaction row must then remain too.
    TrackingDb::execute(m_file, "create trigger keep before delete on event_params "
                                "begin select raise(abort, 'kept'); end");
    handler.removeTransaction(kept.get());
    EXPECT_EQ(TrackingDb::count(m_file, "transactions where event_name = 'kept'"), 1);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 2);
}

TEST_F(SQLiteHandlerTest, otherSchemaVersionLosesQueuedEventsButKeepsClientId)
{
    // A missing version row, version 1 and version 3: every case other than 2 is treated alike.
    for (const char* versionSql : {"", "insert into dbinfo values(1);", "insert into dbinfo values(3);"}) {
        SCOPED_TRACE(versionSql);
        std::remove(m_file.c_str());
        TrackingDb::execute(m_file,
            "create table dbinfo (version integer);"
            "create table tracker (tracker_id integer primary key autoincrement,cid text);"
            "insert into tracker(cid) values('kept');"
            "create table transactions (transaction_id integer primary key autoincrement, event_name text);"
            "insert into transactions(event_name) values('old');"
            "create table event_params (param_id integer primary key autoincrement,transaction_id integer,name text,value text);"
            "insert into event_params(transaction_id, name, value) values(1, 'a', 'b');" +
            std::string(versionSql));
        SQLiteHandler handler(m_file);
        // The client id in tracker survives, the queued transaction and its variable are gone, and
        // dbinfo ends with exactly one row holding 2.
        EXPECT_EQ(handler.loadClientId(), "kept");
        EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 0);
        EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 0);
        EXPECT_EQ(TrackingDb::count(m_file, "dbinfo"), 1);
        EXPECT_EQ(TrackingDb::query(m_file, "select version from dbinfo"), "2");
    }
}

TEST_F(SQLiteHandlerTest, unreadableRowIsDeletedAndTheOthersLoad)
{
    {
        SQLiteHandler handler(m_file);
        auto good = makeTransaction("good", {{"k", "v"}});
        handler.saveTransaction(nullptr, good.get());
    }
    // Rows written by hand, as a damaged or foreign writer might leave them.
    TrackingDb::execute(m_file,
        "insert into transactions(api_version, service_type, event_name, date) values('2', 2, 'bad date', 'yesterday');"
        "insert into event_params(transaction_id, name, value) values(last_insert_rowid(), 'x', 'y');"
        "insert into transactions(api_version, service_type, event_name, date) values('2', 2, 'null date', NULL);"
        "insert into transactions(api_version, service_type, event_name, date) values('2', 'two', 'bad type', '2013-Jan-05 14:03:22');"
        "insert into transactions(api_version, service_type, event_name, date) values(NULL, 2, NULL, '2013-Jan-06 10:00:00');");

    // Of the four hand-written rows, those with the date 'yesterday', a NULL date and the service
    // type 'two' cannot be read and are deleted, the first one's variable with it; the row with a
    // NULL api version and event name loads, so two transactions remain.
    SQLiteHandler handler(m_file);
    std::list<YktTransaction*> loaded = handler.loadTransactions();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.front()->getEvent()->getEventName(), "good");
    EXPECT_EQ(loaded.front()->getEvent()->getEventParams().at("k"), "v");
    // NULL texts read as empty texts; such a row is readable.
    EXPECT_EQ(loaded.back()->getEvent()->getEventName(), "");
    EXPECT_EQ(loaded.back()->getApiVersion(), "");
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 2);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 1);
    deleteAll(loaded);
}

TEST_F(SQLiteHandlerTest, fileThatCannotBeOpenedKeepsNothingAndNeverFails)
{
    // The folder does not exist, so no database opens; every call must still return, storing and
    // loading nothing.
    SQLiteHandler handler(m_sandbox.path() + "/no/such/folder/lirna-tracking.db");
    auto transaction = makeTransaction("e", {{"a", "b"}});
    handler.saveClientId("cid");
    handler.saveTransaction(nullptr, transaction.get());
    handler.removeTransaction(transaction.get());
    EXPECT_EQ(handler.loadClientId(), "");
    EXPECT_EQ(transaction->getId(), 0);
    EXPECT_TRUE(handler.loadTransactions().empty());
}

TEST_F(SQLiteHandlerTest, copySharesTheConnection)
{
    auto transaction = makeTransaction("e", {});
    {
        auto original = std::make_unique<SQLiteHandler>(m_file);
        SQLiteHandler copy(*original);
        original.reset();   // the copy's connection must stay open
        copy.saveTransaction(nullptr, transaction.get());
    }
    // The row saved through the copy after the original was destroyed reached the file.
    EXPECT_EQ(TrackingDb::count(m_file, "transactions"), 1);
}
// Finding or deleting one event's variables is a look-up, not a pass over every queued
// event's: with 10,000 events queued a scan would step through 20,000 rows.
TEST_F(SQLiteHandlerTest, oneEventsVariablesAreReachedWithoutScanningTheTable)
{
    { SQLiteHandler schema(m_file); }
    // 10,000 transactions with ids 1 to 10,000, each given variables 'a' and 'b', written before
    // the watch starts so their statements are not counted.
    TrackingDb::execute(m_file,
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10000) "
        "insert into transactions(api_version, service_type, event_name, date) "
        "select '2', 2, 'e' || i, '2013-Jan-05 14:03:22' from n;"
        "insert into event_params(transaction_id, name, value) select transaction_id, 'a', '1' from transactions;"
        "insert into event_params(transaction_id, name, value) select transaction_id, 'b', '2' from transactions;");
    // Must come before the handler, since the auto extension reaches only connections opened
    // afterwards.
    StatementWork work;
    SQLiteHandler handler(m_file);

    auto removed = makeTransaction("e5000", {});
    // The id alone selects the rows to delete: 5000 has two variables, so 20,000 becomes 19,998.
    removed->setId(5000);
    handler.removeTransaction(removed.get());
    EXPECT_EQ(TrackingDb::count(m_file, "event_params"), 19998);
    EXPECT_EQ(TrackingDb::count(m_file, "event_params where transaction_id = 5000"), 0);

    // One event left to load; its variables still lie among all the others'.
    TrackingDb::execute(m_file, "delete from transactions where transaction_id <> 7000");
    // Only transaction 7000 is left, but event_params still holds 19,998 rows, so reading its two
    // variables by scanning would visit them all.
    std::list<YktTransaction*> loaded = handler.loadTransactions();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->getEvent()->getEventParams(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    deleteAll(loaded);

    // The handler's statements as prepared; each must have run once, with no full-scan step and
    // under 200 steps, far below one step per row.
    for (const char* sql : {"delete from event_params where transaction_id = ?",
                            "select name, value from event_params where transaction_id = ?"}) {
        SCOPED_TRACE(sql);
        const std::vector<StatementWork::Run> runs = work.runsOf(sql);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].fullScanSteps, 0);
        EXPECT_LT(runs[0].vmSteps, 200);
    }
}

TEST_F(SQLiteHandlerTest, olderFileGainsTheIndexAndKeepsItsEvents)
{
    TrackingDb::execute(m_file,
        "create table dbinfo (version integer); insert into dbinfo values(2);"
        "create table tracker (tracker_id integer primary key autoincrement,cid text);"
        "create table transactions (transaction_id integer primary key autoincrement,api_version text default NULL,"
        "session_id text default NULL,client_id text default NULL,service_type integer,event_name text default NULL,"
        "date integer,user_agent text default NULL,vext text default NULL,retry_count integer default 0);"
        "create table event_params (param_id integer primary key autoincrement,transaction_id integer,"
        "name text default NULL,value text default NULL);"
        "insert into transactions(api_version, service_type, event_name, date) values('2', 2, 'old', '2013-Jan-05 14:03:22');"
        "insert into event_params(transaction_id, name, value) values(1, 'k', 'v');");
    SQLiteHandler handler(m_file);
    // The file had no index; the handler must add one on event_params(transaction_id) without
    // dropping the version-2 data.
    EXPECT_EQ(TrackingDb::query(m_file, "select count(*) from sqlite_master where type = 'index' and "
                                        "tbl_name = 'event_params' and sql like '%(transaction_id)'"), "1");
    std::list<YktTransaction*> loaded = handler.loadTransactions();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->getEvent()->getEventParams().at("k"), "v");
    deleteAll(loaded);
}
} // namespace
