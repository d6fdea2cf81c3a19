#pragma once

#include <cstdint>
#include <string>

// An IPv4 endpoint in host byte order; address 0xFFFFFFFF means invalid.
struct IpAddress
{
    static constexpr uint32_t Invalid = 0xFFFFFFFF;

    IpAddress() = default;
    IpAddress(uint32_t addr, uint16_t portNumber) : address(addr), port(portNumber) {}
    // Dotted-decimal text; anything else (and 255.255.255.255 itself) is invalid.
    IpAddress(const std::string& text, uint16_t portNumber);

    void clear() { address = 0; port = 0; }
    bool isValid() const { return address != Invalid; }
    // "a.b.c.d", with ":port" when asked.
    std::string toString(bool withPort = false) const;

    bool operator==(const IpAddress& other) const { return address == other.address && port == other.port; }
    bool operator!=(const IpAddress& other) const { return !(*this == other); }

    uint32_t address = 0;
    uint16_t port = 0;
};
