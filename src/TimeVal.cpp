/*
 * Compares, subtracts and converts timeval values field by field; subtraction is the only place a
 * value is normalised, and only by a single borrow.
 */
#include "TimeVal.h"

bool timevalLess(const timeval& a, const timeval& b)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec;
    return a.tv_usec < b.tv_usec;
}

bool timevalEqual(const timeval& a, const timeval& b)
{
    // Both fields must match, so unnormalised values such as {1, 0} and {0, 1000000} compare
    // unequal.
    return !timevalLess(a, b) && !timevalLess(b, a);
}

timeval timevalSubtract(const timeval& a, const timeval& b)
{
    timeval r{};
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    // For example, {5, 200000} - {3, 700000} first gives {2, -500000}, and the borrow turns that
    // into {1, 500000}.
    if (r.tv_usec < 0 && r.tv_sec > 0) {
        --r.tv_sec;
        r.tv_usec += 1000000;
    }
    return r;
}

double timevalToSeconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000000.0;
}

int64_t timevalToMicros(const timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

timeval timevalFromMicros(int64_t micros)
{
    // Division and remainder truncate toward zero, so -1500000 gives {-1, -500000}, with the same
    // sign in both parts that timevalToMicros adds back.
    return timeval {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}
