/*
 * Plain fields behind YktTransaction, read and written through its getters and setters.
 */
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "YktTransaction.h"

class YktEvent;

class YktTransactionPrivate
{
public:
    YktEvent* event = nullptr;   // owned
    int state = YktTransaction::StateNew;
    std::string clientId;
    std::string sessionId;
    std::string userAgent;
    std::string apiVersion;
    std::string versionExtension;
    // Stays 0 until a store sets the row id; finishStoring stops storing once a save leaves it 0.
    int id = 0;
    boost::posix_time::ptime date;   // local time, whole seconds; not_a_date_time until set
};
