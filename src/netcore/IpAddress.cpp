/*
 * Parses dotted-decimal IPv4 text into a host-order address and prints it back, with an optional
 * port.
 */
#include "netcore/IpAddress.h"

#include <arpa/inet.h>

IpAddress::IpAddress(const std::string& text, uint16_t portNumber)
    : address(Invalid), port(portNumber)
{
    // When parsing fails, the address stays Invalid.
    in_addr parsed {};
    // inet_pton takes strict dotted decimal only (no hex, no short forms).
    if (inet_pton(AF_INET, text.c_str(), &parsed) == 1)
        address = ntohl(parsed.s_addr);
}

std::string IpAddress::toString(bool withPort) const
{
    std::string text = std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.'
                       + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
    if (withPort)
        text += ':' + std::to_string(port);
    return text;
}
