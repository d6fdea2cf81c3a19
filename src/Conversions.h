#pragma once

#include <cstdint>
#include <string>

// Numbers to decimal text as a default-formatted string stream writes them.
std::string toString(int value);
std::string toString(unsigned value);
std::string toString(uint16_t value);
std::string toString(int64_t value);
std::string toString(uint64_t value);
// long long is a type apart from int64_t (long) on 64-bit Linux.
std::string toString(long long value);
std::string toString(unsigned long long value);
// Six significant digits, the shorter of fixed and scientific ("%g").
std::string toString(double value);
std::string toString(const char* value);

// atoi: leading blanks, optional sign, digits up to the first other character; 0 if none.
int toInt(const char* text);
int toInt(const std::string& text);
// A port number: the atoi value when it lies in 0 to 65535, otherwise 4294967295.
uint32_t toUInt16(const char* text);
uint32_t toUInt16(const std::string& text);
// One signed decimal 64-bit integer read through a string stream; 0 when there is none.
int64_t toInt64(const std::string& text);
