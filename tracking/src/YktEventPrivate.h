/*
 * Plain data behind YktEvent; the variables are kept sorted by key.
 */
#pragma once

#include <map>
#include <string>

#include "YktTracker.h"

class YktEventPrivate
{
public:
    std::string name;
    YktTracker::ServiceType_t serviceType;
    std::map<std::string, std::string> variables;
};
