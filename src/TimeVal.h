#pragma once

#include <cstdint>

#include <sys/time.h>

// Arithmetic on timeval, seconds and microseconds both signed.
bool timevalLess(const timeval& a, const timeval& b);
bool timevalEqual(const timeval& a, const timeval& b);
// a - b; a borrow moves one second into the microseconds only when the seconds
// difference is positive, so a negative interval may keep negative microseconds.
timeval timevalSubtract(const timeval& a, const timeval& b);
double timevalToSeconds(const timeval& t);
// The whole time in microseconds, and back.
int64_t timevalToMicros(const timeval& t);
timeval timevalFromMicros(int64_t micros);
