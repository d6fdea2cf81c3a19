/*
 * Checks that RequestPath::build produces the collector path byte for byte from a transaction, a
 * clock and a cache breaker. It also checks that RequestPath::now reports the local offset from
 * UTC for several TZ values.
 */
#include "RequestPath.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "YktEvent.h"
#include "YktTransaction.h"

namespace
{
using boost::posix_time::ptime;
using boost::posix_time::seconds;


struct PathCase
{
    const char* title;
    std::string name;
    std::map<std::string, std::string> variables;
    std::string clientId;
    std::string sessionId;
    std::string versionExtension;
    // Becomes qt: clock time minus the transaction date in seconds, negative when the date lies
    // ahead.
    long ageSeconds;
    long utcOffsetSeconds;
    int cacheBreaker;
    std::string expected;
};

TEST(RequestPathTest, buildsTheCollectorPathByteForByte)
{
    // As the expected paths show, uid, sid and vext appear only when not empty. Variables follow
    // t=, with a leading underscore, sorted by the bytes of their keys ('B' < 'a b' < 'b'). The
    // event name and the variables are %-encoded in lower-case hex, even '-', '.', '_' and '~'.
    // The cache breaker comes last.
    const PathCase cases[] = {
        {"search example", "p2p/search", {{"query", "a b"}, {"count", "3"}}, "C", "", "", 5, 3600, 17,
         "/2/collect/2?uid=C&tz=3600&qt=5&t=p2p%2fsearch&_count=3&_query=a%20b&_=17"},
        {"every field", "start", {{"time", "12"}}, "0b9f-aa", "5e1c-07", "2", 0, 0, 32767,
         "/2/collect/2?uid=0b9f-aa&sid=5e1c-07&tz=0&qt=0&vext=2&t=start&_time=12&_=32767"},
        {"no identity at all", "", {}, "", "", "", 0, -18000, 0,
         "/2/collect/2?tz=-18000&qt=0&t=&_=0"},
        {"newline and utf-8 bytes", "x", {{"k", "\n\xc3\xa9~-._"}}, "C", "", "", 61, 19800, 9,
         "/2/collect/2?uid=C&tz=19800&qt=61&t=x&_k=%0a%c3%a9%7e%2d%2e%5f&_=9"},
        {"encoded key, byte order of keys", "e", {{"b", "1"}, {"a b", "2"}, {"B", "3"}}, "C", "", "", 1, 0, 1,
         "/2/collect/2?uid=C&tz=0&qt=1&t=e&_B=3&_a%20b=2&_b=1&_=1"},
        {"event from the future", "e", {}, "C", "S", "", -2, 0, 3,
         "/2/collect/2?uid=C&sid=S&tz=0&qt=-2&t=e&_=3"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.title);
        const ptime date(boost::gregorian::date(2013, 1, 5), boost::posix_time::time_duration(14, 3, 22));
        auto* event = new YktEvent(c.name, YktTracker::ServiceEngine);
        event->addVariables(c.variables);
        YktTransaction transaction(event, date);
        transaction.setApiVersion("2");
        transaction.setClientId(c.clientId);
        transaction.setSessionId(c.sessionId);
        transaction.setVersionExtension(c.versionExtension);
        const RequestPath::Clock clock{date + seconds(c.ageSeconds), c.utcOffsetSeconds};
        EXPECT_EQ(RequestPath::build(transaction, clock, c.cacheBreaker), c.expected);
    }
}

TEST(RequestPathTest, timeZoneOffsetIsLocalMinusUtc)
{
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    // A POSIX TZ value gives hours west of UTC, so EST5 is expected as -18000 and IST-5:30 as
    // 19800.
    const struct { const char* tz; long offset; } cases[] = {
        {"UTC0", 0}, {"EST5", -5 * 3600}, {"IST-5:30", 5 * 3600 + 1800}, {"XYZ-14", 14 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // tzset makes the C library reread TZ before now() converts.
        tzset();
        EXPECT_EQ(RequestPath::now().utcOffsetSeconds, c.offset);
    }
    // Restores TZ, unsetting it if it was unset, so later tests run in the process's own zone.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
} // namespace
