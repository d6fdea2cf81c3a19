/*
 * Tests the UPnP port mapper against a fake gateway, reached through a minissdpd socket path
 * inside a sandbox folder, and against no gateway at all. Every test first skips unless every
 * interface that is up is loopback. Discovery is checked to end within a bound, to query the
 * gateway once, and to treat a disconnected gateway as none. Mapping requests are checked field by
 * field in the SOAP bodies the fake records. The worker test holds the fake's answers to show that
 * mappings queue up to a bound and run in order off the caller's thread; the last test builds a
 * hub client with no gateway.
 */
#include "clients/upnp/UPnPMapper.h"
#include "clients/upnp/UPnPWorker.h"

#include <chrono>
#include <memory>
#include <string>

#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "FakeGateway.h"
#include "Poller.h"
#include "Sandbox.h"
#include "Settings.h"
#include "WaitFor.h"
#include "clients/hub/HubClient.h"
#include "netcore/ClientManager.h"

using namespace std::chrono_literals;

namespace {

// Discovery multicasts to the local network: only run it where loopback is all there is.
bool onlyLoopback()
{
    // If getifaddrs fails, the answer is false, so the test is skipped rather than run on a
    // network it could not inspect.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool only = true;
    // Only an interface that is both up and not loopback clears the flag; interfaces that are down
    // do not count.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK))
            only = false;
    }
    // Freed only after a successful getifaddrs; the failure return above has no list to free.
    freeifaddrs(list);
    return only;
}

// GTEST_SKIP returns from the enclosing function, so the macro only skips a test when it is used
// directly in the TEST body.
#define REQUIRE_ISOLATED_NETWORK()                                                      \
    if (!onlyLoopback())                                                                \
        GTEST_SKIP() << "needs a network namespace with loopback only (scripts/netns.sh)"

// Returns the text between the first <name> and the next </name>, or "(missing)" when the opening
// tag is absent, so an absent element cannot match an empty expectation. For body "<a>12</a>" and
// name "a": start is 0, from is 3, the close is at 5, so the length is 2 and the result is "12".
std::string element(const std::string& body, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t start = body.find(open);
    if (start == std::string::npos)
        return "(missing)";
    const size_t from = start + open.size();
    return body.substr(from, body.find("</" + name + ">", from) - from);
}

TEST(UPnPMapperTest, withoutGatewayDiscoveryFailsFastAndMappingsFailSilently)
{
    REQUIRE_ISOLATED_NETWORK();
    UPnPMapper mapper;
    // Bounded: it holds the engine thread while the clients are made.
    bool discovered = true;
    // discovered starts true, so the false expectation below passes only if discover actually ran
    // and returned false.
    EXPECT_TRUE(returnsWithin([&] { discovered = mapper.discover(); }, 3s));
    EXPECT_FALSE(discovered);
    EXPECT_FALSE(mapper.isDiscovered());
    EXPECT_FALSE(mapper.addPortMapping(4112, true, "Quarn Download Port (4112 TCP)", 0));
    EXPECT_FALSE(mapper.addPortMapping(4113, false, "Quarn Search Port (4113 UDP)", 0));

    // The library's own search, multicast and all, ends within its delays too.
    Sandbox sandbox;
    UPnPMapper searching;
    // The socket path names no file in the sandbox, so no daemon answers and the library falls
    // back to its own search.
    searching.setMinissdpdSocket(sandbox.path() + "/no-daemon.sock");
    EXPECT_TRUE(returnsWithin([&] { discovered = searching.discover(); }, 3s));
    EXPECT_FALSE(discovered);
}

TEST(UPnPMapperTest, connectedGatewayMapsThePortWithoutExpiry)
{
    REQUIRE_ISOLATED_NETWORK();
    Sandbox sandbox;
    FakeGateway gateway(sandbox.path() + "/minissdpd.sock");
    UPnPMapper mapper;
    mapper.setMinissdpdSocket(sandbox.path() + "/minissdpd.sock");
    ASSERT_TRUE(mapper.discover());
    // The single GetStatusInfo body below shows that the second call reused the first result.
    EXPECT_TRUE(mapper.discover());   // once found, never asked again
    EXPECT_EQ(gateway.bodies("GetStatusInfo").size(), 1u);
    EXPECT_EQ(mapper.getLanAddress(), "127.0.0.1");

    ASSERT_TRUE(mapper.addPortMapping(4112, true, "Quarn Download Port (4112 TCP)", 0));
    ASSERT_TRUE(mapper.addPortMapping(4113, false, "Quarn Search Port (4113 UDP)", 0));
    const auto bodies = gateway.bodies("AddPortMapping");
    ASSERT_EQ(bodies.size(), 2u);
    // One row per expected element: the TCP request was sent first, so it is bodies[0].
    const struct
    {
        const char* name;
        const char* tcp;
        const char* udp;
    } fields[] = {
        {"NewRemoteHost", "", ""},
        {"NewExternalPort", "4112", "4113"},
        {"NewProtocol", "TCP", "UDP"},
        {"NewInternalPort", "4112", "4113"},
        {"NewInternalClient", "127.0.0.1", "127.0.0.1"},
        {"NewEnabled", "1", "1"},
        {"NewPortMappingDescription", "Quarn Download Port (4112 TCP)", "Quarn Search Port (4113 UDP)"},
        {"NewLeaseDuration", "0", "0"},
    };
    for (const auto& field : fields) {
        EXPECT_EQ(element(bodies[0], field.name), field.tcp) << field.name;
        EXPECT_EQ(element(bodies[1], field.name), field.udp) << field.name;
    }
    EXPECT_NE(bodies[0].find("urn:schemas-upnp-org:service:WANIPConnection:1"), std::string::npos);

    // From here on, the fake answers mappings with UPnP error 718, and addPortMapping must report
    // it as false.
    gateway.setMappingError(718);   // the port is mapped to another computer
    EXPECT_FALSE(mapper.addPortMapping(4112, true, "Quarn Download Port (4112 TCP)", 0));
}

TEST(UPnPMapperTest, gatewayThatIsNotConnectedCountsAsNone)
{
    REQUIRE_ISOLATED_NETWORK();
    Sandbox sandbox;
    FakeGateway gateway(sandbox.path() + "/minissdpd.sock");
    // The status reply says Disconnected, so discovery fails and no AddPortMapping request ever
    // reaches the fake.
    gateway.setStatus("Disconnected");
    UPnPMapper mapper;
    mapper.setMinissdpdSocket(sandbox.path() + "/minissdpd.sock");
    EXPECT_FALSE(mapper.discover());
    EXPECT_FALSE(mapper.addPortMapping(4112, true, "Quarn Download Port (4112 TCP)", 0));
    EXPECT_TRUE(gateway.bodies("AddPortMapping").empty());
}

// The engine only queues its mappings: the router's exchanges run on the worker's thread,
// one after the other, and a router that keeps us waiting holds nobody else.
TEST(UPnPMapperTest, workerTalksToTheRouterWhileTheCallerGoesOn)
{
    REQUIRE_ISOLATED_NETWORK();
    Sandbox sandbox;
    FakeGateway gateway(sandbox.path() + "/minissdpd.sock");
    // The fake takes requests but does not answer them, so the first mapping stays in flight on
    // the worker's thread.
    gateway.holdMappings(true);
    auto mapper = std::make_unique<UPnPMapper>();
    mapper->setMinissdpdSocket(sandbox.path() + "/minissdpd.sock");
    UPnPWorker worker(std::move(mapper));
    worker.start();
    // Returns at once as queued, although the router has not answered yet.
    EXPECT_TRUE(worker.addPortMapping(4112, true, "Quarn Download Port (4112 TCP)", 0));
    ASSERT_TRUE(waitFor([&] { return gateway.bodies("AddPortMapping").size() == 1; }));
    EXPECT_TRUE(worker.isDiscovered());
    // The router has not answered the first one: the caller goes on, and the queue has a
    // bound.
    for (size_t i = 0; i < UPnPWorker::MaxQueued; ++i)
        EXPECT_TRUE(worker.addPortMapping(static_cast<uint16_t>(5000 + i), false, "Quarn Search Port", 0)) << i;
    // With 4112 in flight and MaxQueued entries waiting, one more is refused.
    EXPECT_FALSE(worker.addPortMapping(6000, false, "Quarn Search Port", 0));
    EXPECT_EQ(worker.finishedCount(), 0u);

    gateway.holdMappings(false);
    // Once released, all 1 + MaxQueued finish, and the bodies arrive in queue order: 4112, then
    // 5000, up to 5000 + MaxQueued - 1.
    ASSERT_TRUE(waitFor([&] { return worker.finishedCount() == 1 + UPnPWorker::MaxQueued; }));
    const auto bodies = gateway.bodies("AddPortMapping");
    ASSERT_EQ(bodies.size(), 1 + UPnPWorker::MaxQueued);
    EXPECT_EQ(element(bodies[0], "NewExternalPort"), "4112");
    EXPECT_EQ(element(bodies[1], "NewExternalPort"), "5000");
    EXPECT_EQ(element(bodies.back(), "NewExternalPort"), std::to_string(5000 + UPnPWorker::MaxQueued - 1));
}

TEST(UPnPMapperTest, hubClientIsMadeWithoutGatewayAndItsMappingsDoNothing)
{
    REQUIRE_ISOLATED_NETWORK();
    Sandbox sandbox;
    // Points the settings into the sandbox before the hub client reads them.
    Settings::getInstance()->setConfigPath(sandbox.path() + "/conf.xml");
    std::unique_ptr<HubClient> made;
    // Bounded at 3s because the constructor runs discovery, which finds no gateway here.
    EXPECT_TRUE(returnsWithin([&] { made = std::make_unique<HubClient>(); }, 3s));
    HubClient& hub = *made;
    EXPECT_FALSE(hub.getUPnP().isDiscovered());
    hub.mapTcpPort(4112);
    hub.mapUdpPort(4113);
    EXPECT_EQ(hub.getMode(), HubClient::Detecting);
}

} // namespace
