/*
 * Holds an event's name, service type and text variables in a private object that the event owns
 * and deletes.
 */
#include "YktEvent.h"

#include "YktEventPrivate.h"

YktEvent::YktEvent(const std::string& name, YktTracker::ServiceType_t serviceType)
    : d_ptr(new YktEventPrivate{name, serviceType, {}})
{
}

YktEvent::~YktEvent()
{
    delete d_ptr;
}

void YktEvent::addVariable(const std::string& key, const std::string& value)
{
    d_ptr->variables[key] = value;
}

void YktEvent::addVariables(const std::map<std::string, std::string>& variables)
{
    // Replaces the whole map and drops any variables added earlier; addVariable instead overwrites
    // a single key.
    d_ptr->variables = variables;
}

std::string YktEvent::getEventName() const
{
    return d_ptr->name;
}

YktTracker::ServiceType_t YktEvent::getServiceType() const
{
    return d_ptr->serviceType;
}

std::map<std::string, std::string> YktEvent::getEventParams() const
{
    return d_ptr->variables;
}
