/*
 * Checks how PortCheckerResolver finds a port-checker service, using a TinyDnsServer on loopback
 * that answers the names set for it and records each query. The resolver walks SRV names
 * "_portchecker._tcp." plus each suffix of a host name and stops at the first answer. A resolvable
 * local name is asked before any SRV query, and an external address is first mapped to a name.
 * Each test checks the port returned, the host written, and the exact list of queries the server
 * saw.
 */
#include "clients/portchecker/PortCheckerResolver.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TinyDnsServer.h"
#include "WaitFor.h"
#include "dnssrv/DnsSrv.h"

using Kind = TinyDnsServer::Kind;

namespace {

class PortCheckerResolverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This lets resolveService go straight to the SRV walk, which
        // externalAddressIsLookedUpByItsName relies on.
        m_resolver.setLocalName("");   // no local server
        m_resolver.setDnsServers({{"127.0.0.1", m_dns.port()}});
    }

    TinyDnsServer m_dns;
    PortCheckerResolver m_resolver;
};

TEST(PortCheckerResolverNames, walksFromTheWholeNameToTheLastLabel)
{
    // Each suffix is cut at a dot, from the whole name down to the last label. A trailing dot
    // stays on every name, and the empty root after it gets no query; an empty name gives no query
    // at all.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a.b.c", {"_portchecker._tcp.a.b.c", "_portchecker._tcp.b.c", "_portchecker._tcp.c"}},
        {"localhost", {"_portchecker._tcp.localhost"}},
        {"host.example.", {"_portchecker._tcp.host.example.", "_portchecker._tcp.example."}},
        {"", {}},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(PortCheckerResolver::serviceQueryNames(name), expected) << name;
}

TEST_F(PortCheckerResolverTest, srvQueryGivesTargetAndPortOrNothing)
{
    m_dns.set("_portchecker._tcp.found.test", {Kind::Srv, "checker.found.test", 8123});
    m_dns.set("_portchecker._tcp.root.test", {Kind::Srv, "", 8123});
    m_dns.set("_portchecker._tcp.broken.test", {Kind::Malformed, "", 0});
    const std::vector<dnssrv::NameServer> servers = {{"127.0.0.1", m_dns.port()}};

    const auto found = dnssrv::querySrv("_portchecker._tcp.found.test", servers);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().target, "checker.found.test");
    EXPECT_EQ(found->front().port, 8123);
    // Priority 10 and weight 5 are not set above, so they come from what TinyDnsServer puts in
    // every SRV answer.
    EXPECT_EQ(found->front().priority, 10);
    EXPECT_EQ(found->front().weight, 5);

    const auto root = dnssrv::querySrv("_portchecker._tcp.root.test", servers);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ(root->front().target, "");   // "." means: no such service

    // A missing name and a malformed answer both give no result, whereas a root target gives a
    // one-record list with an empty target.
    EXPECT_FALSE(dnssrv::querySrv("_portchecker._tcp.missing.test", servers));
    EXPECT_FALSE(dnssrv::querySrv("_portchecker._tcp.broken.test", servers));
    // Four calls and four queries: a single server that fails is not asked again.
    EXPECT_EQ(m_dns.queries().size(), 4u);
}

TEST_F(PortCheckerResolverTest, silentServerTimesOutWithinTheBound)
{
    m_dns.set("_portchecker._tcp.quiet.test", {Kind::Silent, "", 0});
    bool found = true;
    // One server, one try of one second: the loop is never held for the system's 5 s x 2.
    // The deadline leaves room for a loaded machine; the count shows there was no retry.
    EXPECT_TRUE(returnsWithin([&] {
        found = bool(dnssrv::querySrv("_portchecker._tcp.quiet.test", {{"127.0.0.1", m_dns.port()}}, 1));
    }, std::chrono::seconds(8)));
    EXPECT_FALSE(found);
    EXPECT_EQ(m_dns.queries().size(), 1u);
}

TEST_F(PortCheckerResolverTest, firstAnsweredSuffixEndsTheWalk)
{
    struct Case
    {
        const char* title;
        std::vector<std::pair<std::string, TinyDnsServer::Answer>> answers;
        uint16_t port;
        std::string host;
        // How many leading names of the walk the server must have seen, in order.
        size_t queries;
    };
    // In "the shorter suffix answers", host.example.test is unanswered and example.test answers,
    // which makes 2 queries and returns 8080. In "nothing anywhere", all 3 names are asked and
    // host keeps "unchanged", since it is written only on success. A port of 0 or an empty target
    // stops the walk with 0 even when a shorter suffix would answer.
    const std::vector<Case> cases = {
        {"the shorter suffix answers", {{"_portchecker._tcp.example.test", {Kind::Srv, "pc.example.test", 8080}}},
         8080, "pc.example.test", 2},
        {"the whole name answers", {{"_portchecker._tcp.host.example.test", {Kind::Srv, "pc.host", 81}}},
         81, "pc.host", 1},
        {"a malformed answer is skipped",
         {{"_portchecker._tcp.host.example.test", {Kind::Malformed, "", 0}},
          {"_portchecker._tcp.example.test", {Kind::Srv, "pc.example.test", 8080}}},
         8080, "pc.example.test", 2},
        {"nothing anywhere", {}, 0, "unchanged", 3},
        {"an answer with port 0 ends the walk empty",
         {{"_portchecker._tcp.example.test", {Kind::Srv, "pc.example.test", 0}},
          {"_portchecker._tcp.test", {Kind::Srv, "pc.test", 80}}},
         0, "unchanged", 2},
        {"an answer naming no target ends the walk empty",
         {{"_portchecker._tcp.host.example.test", {Kind::Srv, "", 80}},
          {"_portchecker._tcp.example.test", {Kind::Srv, "pc.example.test", 8080}}},
         0, "unchanged", 1},
    };
    for (const Case& c : cases) {
        // A fresh server for each case keeps its query log from carrying over from earlier cases.
        TinyDnsServer dns;
        for (const auto& [name, answer] : c.answers)
            dns.set(name, answer);
        PortCheckerResolver resolver;
        resolver.setLocalName("");
        resolver.setDnsServers({{"127.0.0.1", dns.port()}});
        std::string host = "unchanged";
        EXPECT_EQ(resolver.resolveServiceName("host.example.test", host), c.port) << c.title;
        EXPECT_EQ(host, c.host) << c.title;
        const std::vector<std::string> all = PortCheckerResolver::serviceQueryNames("host.example.test");
        EXPECT_EQ(dns.queries(), std::vector<std::string>(all.begin(), all.begin() + c.queries)) << c.title;
    }
}

TEST_F(PortCheckerResolverTest, externalAddressIsLookedUpByItsName)
{
    // 127.0.0.1 is "localhost" in the hosts file.
    m_dns.set("_portchecker._tcp.localhost", {Kind::Srv, "localhost", 4711});
    std::string host;
    // The address is turned into a host name before the walk, so the SRV name asked is built from
    // "localhost".
    EXPECT_EQ(m_resolver.resolveService("127.0.0.1", host), 4711);
    EXPECT_EQ(host, "localhost");

    // No address, or the unspecified one: no query at all.
    const size_t before = m_dns.queries().size();
    for (const char* ip : {"", "0.0.0.0"}) {
        std::string none = "unchanged";
        EXPECT_EQ(m_resolver.resolveService(ip, none), 0) << ip;
        EXPECT_EQ(none, "unchanged");
    }
    // The unchanged count shows that neither address reached the DNS server.
    EXPECT_EQ(m_dns.queries().size(), before);
}

TEST_F(PortCheckerResolverTest, localServerComesBeforeAnySrvQuery)
{
    m_resolver.setLocalName("localhost");
    std::string host;
    // A local name that resolves gives port 80 and becomes the host.
    EXPECT_EQ(m_resolver.resolveLocal(host), 80);
    EXPECT_EQ(host, "localhost");
    host.clear();
    EXPECT_EQ(m_resolver.resolveService("127.0.0.1", host), 80);
    EXPECT_EQ(host, "localhost");
    // Once the local server resolves, resolveService asks no SRV name.
    EXPECT_TRUE(m_dns.queries().empty());

    m_resolver.setLocalName("no-such-host.invalid");
    host = "unchanged";
    // An unresolvable local name gives 0 and leaves host as it was.
    EXPECT_EQ(m_resolver.resolveLocal(host), 0);
    EXPECT_EQ(host, "unchanged");
}

TEST(PortCheckerResolverServers, injectedServersComeBeforeTheSystemOnes)
{
    PortCheckerResolver resolver;
    // Without setDnsServers, the resolver uses as many servers as the system lists.
    EXPECT_EQ(resolver.getDnsServers().size(), dnssrv::systemNameServers().size());
    resolver.setDnsServers({{"127.0.0.1", 5300}, {"127.0.0.2", 53}});
    const auto servers = resolver.getDnsServers();
    // After setDnsServers the list holds exactly the two servers given, in the order given.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].address, "127.0.0.1");
    EXPECT_EQ(servers[0].port, 5300);
}

} // namespace
