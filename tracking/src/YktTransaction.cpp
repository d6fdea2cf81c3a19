/*
 * Holds a queued event together with the identity texts stamped on it, its state, its store row id
 * and its creation date. The transaction owns the event and deletes it with itself. getDateString
 * writes the date as the fixed 20-character text shown beside DateTextLength, and setDate reads
 * that text back, so a stored date survives the round trip.
 */
#include "YktTransaction.h"

#include <cstdio>
#include <cstring>

#include "YktEvent.h"
#include "YktTransactionPrivate.h"

namespace
{
constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// "2013-Jan-05 14:03:22"
constexpr size_t DateTextLength = 20;
} // namespace

// The date stays not_a_date_time, so getDateString gives the empty text and isTooOld never expires
// this transaction.
YktTransaction::YktTransaction(YktEvent* event) : d_ptr(new YktTransactionPrivate)
{
    d_ptr->event = event;
}

YktTransaction::YktTransaction(YktEvent* event, const boost::posix_time::ptime& date)
    : YktTransaction(event)
{
    d_ptr->date = date;
}

YktTransaction::~YktTransaction()
{
    delete d_ptr->event;
    delete d_ptr;
}

std::string YktTransaction::getClientId() const { return d_ptr->clientId; }
std::string YktTransaction::getSessionId() const { return d_ptr->sessionId; }
std::string YktTransaction::getUserAgent() const { return d_ptr->userAgent; }
std::string YktTransaction::getApiVersion() const { return d_ptr->apiVersion; }
std::string YktTransaction::getVersionExtension() const { return d_ptr->versionExtension; }
void YktTransaction::setClientId(const std::string& value) { d_ptr->clientId = value; }
void YktTransaction::setSessionId(const std::string& value) { d_ptr->sessionId = value; }
void YktTransaction::setUserAgent(const std::string& value) { d_ptr->userAgent = value; }
void YktTransaction::setApiVersion(const std::string& value) { d_ptr->apiVersion = value; }
void YktTransaction::setVersionExtension(const std::string& value) { d_ptr->versionExtension = value; }
int YktTransaction::getState() const { return d_ptr->state; }
void YktTransaction::setState(int state) { d_ptr->state = state; }
int YktTransaction::getId() const { return d_ptr->id; }
void YktTransaction::setId(int id) { d_ptr->id = id; }
YktEvent* YktTransaction::getEvent() const { return d_ptr->event; }

std::string YktTransaction::getDateString() const
{
    const boost::posix_time::ptime& date = d_ptr->date;
    if (date.is_special())
        return {};
    const auto ymd = date.date().year_month_day();
    const auto time = date.time_of_day();
    char text[64];
    // The month runs from 1 to 12, hence the index month - 1. The buffer has room to spare beyond
    // the 19 characters of a four-digit year.
    std::snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d", static_cast<int>(ymd.year),
                  MonthNames[ymd.month - 1], static_cast<int>(ymd.day),
                  static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                  static_cast<int>(time.seconds()));
    return text;
}

bool YktTransaction::setDate(const std::string& text)
{
    // The shape is checked first: exactly 20 characters, '-' at 4 and 8, a space at 11, and ':' at
    // 14 and 17.
    if (text.size() != DateTextLength || text[4] != '-' || text[8] != '-' || text[11] != ' ' ||
        text[14] != ':' || text[17] != ':')
        return false;
    // Every position except the separators and the month letters must be a digit, so the stoi
    // calls below cannot throw.
    for (size_t i : {0, 1, 2, 3, 9, 10, 12, 13, 15, 16, 18, 19}) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    int month = 0;
    // Month names match case-sensitively; if none matches, month stays 0 and is rejected below.
    for (int m = 0; m < 12; ++m) {
        if (text.compare(5, 3, MonthNames[m]) == 0)
            month = m + 1;
    }
    const auto number = [&text](size_t pos, size_t length) { return std::stoi(text.substr(pos, length)); };
    const int year = number(0, 4);
    const int day = number(9, 2);
    const int hours = number(12, 2);
    const int minutes = number(15, 2);
    const int seconds = number(18, 2);
    // The day is not checked here. A day of 00, or one past the month's end, makes the boost date
    // constructor throw.
    if (month == 0 || year < 1400 || hours > 23 || minutes > 59 || seconds > 59)
        return false;
    try {
        const boost::gregorian::date calendarDay(static_cast<unsigned short>(year),
                                          static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        // The date is assigned only after the day is accepted, so any false return leaves the
        // previous date unchanged.
        d_ptr->date = boost::posix_time::ptime(calendarDay, boost::posix_time::hours(hours) +
                                                         boost::posix_time::minutes(minutes) +
                                                         boost::posix_time::seconds(seconds));
    } catch (const std::exception&) {
        return false;   // day out of range for the month
    }
    return true;
}
