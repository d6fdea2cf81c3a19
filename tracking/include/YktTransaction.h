#pragma once

#include <string>

namespace boost { namespace posix_time { class ptime; } }

class YktEvent;
class YktTransactionPrivate;

// One queued event with the identity it was sent under and its date. Owns its event.
class YktTransaction
{
public:
    // Values of the state (stored as a plain number).
    enum State { StateNew = 0, StateSent = 1, StatePending = 2, StateSending = 3 };

    explicit YktTransaction(YktEvent* event);
    YktTransaction(YktEvent* event, const boost::posix_time::ptime& date);
    ~YktTransaction();
    YktTransaction(const YktTransaction&) = delete;
    YktTransaction& operator=(const YktTransaction&) = delete;

    std::string getClientId() const;
    std::string getSessionId() const;
    std::string getUserAgent() const;
    std::string getApiVersion() const;
    std::string getVersionExtension() const;
    void setClientId(const std::string& value);
    void setSessionId(const std::string& value);
    void setUserAgent(const std::string& value);
    void setApiVersion(const std::string& value);
    void setVersionExtension(const std::string& value);

    int getState() const;
    void setState(int state);
    // Row id in the store; 0 until stored.
    int getId() const;
    void setId(int id);
    YktEvent* getEvent() const;

    // The date as "2013-Jan-05 14:03:22" (local time, whole seconds); empty when unset.
    std::string getDateString() const;
    // Reads that form; false (date unchanged) when the text is not in it.
    bool setDate(const std::string& text);

    YktTransactionPrivate* d_func() const { return d_ptr; }

private:
    YktTransactionPrivate* d_ptr;
};
