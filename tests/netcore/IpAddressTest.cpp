/*
 * Checks that IpAddress turns dotted-decimal text into a host-order number and prints it back with
 * or without the port. Any text that is not four decimal parts of 0 to 255 gives 0xFFFFFFFF.
 */
#include <gtest/gtest.h>

#include "netcore/IpAddress.h"

TEST(IpAddressTest, parsesDottedDecimalIntoHostOrder)
{
    struct Case
    {
        const char* text;
        uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"0.0.0.0", 0},               // a real address, not invalid
        {"127.20.30.40", 0x7F141E28},
        {"255.255.255.255", 0xFFFFFFFF},
        {"1.2.3.256", 0xFFFFFFFF},
        {"1.2.3", 0xFFFFFFFF},
        {"0x7f.0.0.1", 0xFFFFFFFF},
        {"localhost", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},
        {" 1.2.3.4", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // The port is kept whether or not the text parsed.
        const IpAddress ip(c.text, 411);
        EXPECT_EQ(ip.address, c.address) << c.text;
        EXPECT_EQ(ip.port, 411) << c.text;
    }
    EXPECT_FALSE(IpAddress("300.1.1.1", 0).isValid());
    EXPECT_TRUE(IpAddress("0.0.0.0", 0).isValid());
}

TEST(IpAddressTest, printsWithAndWithoutPort)
{
    const IpAddress ip(0x7F080001, 65535);
    EXPECT_EQ(ip.toString(), "127.8.0.1");
    EXPECT_EQ(ip.toString(true), "127.8.0.1:65535");
    IpAddress cleared = ip;
    // Clearing zeroes both the address and the port.
    cleared.clear();
    EXPECT_EQ(cleared.toString(true), "0.0.0.0:0");
}
