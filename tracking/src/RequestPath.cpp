/*
 * Builds the collector request path for one transaction and percent-encodes its text parts. now()
 * takes local time and its offset from UTC from a single instant. build() uses that clock for the
 * tz parameter and for the event's age, and calls encode() on the event name and on each variable
 * key and value.
 */
#include "RequestPath.h"

#include <ctime>
#include <map>

#include <boost/date_time/posix_time/conversion.hpp>

#include "YktEvent.h"
#include "YktTransaction.h"
#include "YktTransactionPrivate.h"

namespace RequestPath
{
Clock now()
{
    const std::time_t instant = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    localtime_r(&instant, &local);
    gmtime_r(&instant, &utc);
    Clock clock;
    clock.localNow = boost::posix_time::ptime_from_tm(local);
    // The offset is local time minus UTC, both read as broken-down times: at UTC+2, 14:00 local
    // against 12:00 UTC gives 7200.
    clock.utcOffsetSeconds = static_cast<long>(
        (clock.localNow - boost::posix_time::ptime_from_tm(utc)).total_seconds());
    return clock;
}

std::string build(const YktTransaction& transaction, const Clock& clock, int cacheBreaker)
{
    const YktEvent& event = *transaction.getEvent();
    const boost::posix_time::ptime& date = transaction.d_func()->date;
    // An unset (special) date gives an age of 0. A date later than localNow gives a negative age.
    const long age = date.is_special() ? 0 : static_cast<long>((clock.localNow - date).total_seconds());

    std::string path = "/" + transaction.getApiVersion() + "/collect/" +
                       std::to_string(static_cast<int>(event.getServiceType())) + "?";
    // Ids and the version extension are made of letters, digits and '-': not encoded.
    if (const std::string cid = transaction.getClientId(); !cid.empty())
        path += "uid=" + cid + "&";
    if (const std::string sid = transaction.getSessionId(); !sid.empty())
        path += "sid=" + sid + "&";
    path += "tz=" + std::to_string(clock.utcOffsetSeconds) + "&";
    path += "qt=" + std::to_string(age) + "&";
    if (const std::string vext = transaction.getVersionExtension(); !vext.empty())
        path += "vext=" + vext + "&";
    path += "t=" + encode(event.getEventName()) + "&";
    // getEventParams returns a std::map, so the variables come in ascending key order, each key
    // prefixed with '_'.
    for (const auto& [key, value] : event.getEventParams())
        path += "_" + encode(key) + "=" + encode(value) + "&";
    // The cache breaker is always the last parameter, so the path never ends with '&'.
    path += "_=" + std::to_string(cacheBreaker);
    return path;
}

std::string encode(const std::string& text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
            out += c;
        } else {
            out += '%';
            // The high nibble is written first: a space (0x20) becomes "%20", and byte 0xC3
            // becomes "%c3".
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0f];
        }
    }
    return out;
}
} // namespace RequestPath
