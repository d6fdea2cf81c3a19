#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

class YktTransaction;

// The collector request of one transaction:
//   /<api>/collect/<service>?uid=<cid>&sid=<sid>&tz=<s>&qt=<s>&vext=<v>&t=<name>&_<key>=<value>&...&_=<n>
// uid, sid and vext only when not empty; tz = local time minus UTC, qt = the event's age
// (both whole seconds, signed); variables in ascending key order; n is a cache breaker.
namespace RequestPath
{
constexpr int MaxCacheBreaker = 32767;

struct Clock
{
    boost::posix_time::ptime localNow;
    long utcOffsetSeconds = 0;
};

// The current local time and its offset from UTC, read from one instant.
Clock now();

std::string build(const YktTransaction& transaction, const Clock& clock, int cacheBreaker);

// ASCII letters and digits as they are, every other byte as '%' and two lower-case hex digits.
std::string encode(const std::string& text);
} // namespace RequestPath
