#pragma once

#include <list>
#include <string>

class YktTracker;
class YktTransaction;

// Where the tracker keeps its client id and the events not yet delivered. Called from
// the tracker's I/O thread, and from the thread that constructs or destroys the tracker.
// Failures are silent.
class YktStorage
{
public:
    YktStorage() = default;
    YktStorage(const YktStorage&) = default;
    YktStorage& operator=(const YktStorage&) = default;
    virtual ~YktStorage() = default;

    virtual std::string loadClientId() = 0;
    virtual void saveClientId(const std::string& clientId) = 0;
    // Stores the transaction and sets its row id.
    virtual void saveTransaction(YktTracker* tracker, YktTransaction* transaction) = 0;
    virtual void removeTransaction(YktTransaction* transaction) = 0;
    virtual void removeTransactions(std::list<YktTransaction*>* transactions) = 0;
    // Every stored transaction, state pending; the caller owns them.
    virtual std::list<YktTransaction*> loadTransactions() = 0;
};
