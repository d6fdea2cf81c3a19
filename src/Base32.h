#pragma once

#include <cstddef>
#include <string>

// Base32 with the RFC 4648 alphabet ("A".."Z", "2".."7"), most significant bits first and
// without '=' fill: 24 bytes give 39 characters, the last one carrying 4 zero bits.
namespace Base32
{
std::string encode(const void* data, size_t length);
// Every character is of the alphabet (upper case only).
bool isAlphabet(const std::string& text);
// The bytes of the text (fill bits at the end dropped); empty for a character outside
// the alphabet.
std::string decode(const std::string& text);
} // namespace Base32
