#pragma once

#include <map>
#include <string>

#include "YktTracker.h"

class YktEventPrivate;

// One analytics event: a name, the kind of service it comes from and text variables
// (kept in ascending byte order of their keys).
class YktEvent
{
public:
    YktEvent(const std::string& name, YktTracker::ServiceType_t serviceType);
    ~YktEvent();
    YktEvent(const YktEvent&) = delete;
    YktEvent& operator=(const YktEvent&) = delete;

    // Sets the key's value, replacing an earlier one.
    void addVariable(const std::string& key, const std::string& value);
    // Replaces all variables by the given ones.
    void addVariables(const std::map<std::string, std::string>& variables);

    std::string getEventName() const;
    YktTracker::ServiceType_t getServiceType() const;
    std::map<std::string, std::string> getEventParams() const;

    YktEventPrivate* d_func() const { return d_ptr; }

private:
    YktEventPrivate* d_ptr;
};
