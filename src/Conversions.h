#pragma once

#include <cstdint>
#include <optional>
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

// The largest file size we take from outside (2^62 bytes): sums and offsets of such
// sizes still fit a signed 64-bit number.
constexpr uint64_t MaxFileSize = uint64_t(1) << 62;
// A number from outside: decimal digits only (no sign, no blanks), at most `most`; none
// otherwise, also on overflow.
std::optional<uint64_t> parseDigits(const std::string& text, uint64_t most);
// A file size from outside: decimal digits only, at most MaxFileSize; none otherwise.
std::optional<uint64_t> parseFileSize(const std::string& text);
