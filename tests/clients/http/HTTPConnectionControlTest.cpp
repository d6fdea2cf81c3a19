/*
 * Checks the HTTP API's control routes. Magnet parsing is tested as a plain function; the upload
 * switch and lists, and the search add, get and del routes with their parameter checks, are tested
 * by curl against the running routes fixture. Search tests start the search manager on the
 * fixture's poller with a clock the test moves. TearDown stops and destroys that manager before
 * the fixture's own TearDown runs.
 */
#include "clients/http/HTTPConnection.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RoutesTestKit.h"
#include "TTHValue.h"
#include "search/SearchManager.h"

namespace {

using httptest::emptyAnswer;
using httptest::xmlAnswer;

TEST(HTTPMagnetTest, acceptsOnlyAWholeMagnetTriple)
{
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const std::string xt = "urn:tree:tiger:" + tth;
    struct Case
    {
        std::map<std::string, std::string> query;
        bool valid;
    };
    // Each case changes one field of a valid xt, dn, xl triple; valid is what parseMagnet must
    // return for it.
    const std::vector<Case> cases = {
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "1000"}}, true},
        {{{"xt", xt}, {"dn", "фильм 1.avi"}, {"xl", "0"}}, true},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "-1"}}, false},
        // Sizes: digits only, at most 2^62; an overflow is no size (it used to read as 0).
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "4611686018427387904"}}, true},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "4611686018427387905"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "99999999999999999999"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "18446744073709551616"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "12abc"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", "+5"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", " 5"}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}, {"xl", ""}}, false},
        {{{"xt", xt}, {"dn", "movie.avi"}}, false},
        {{{"xt", xt}, {"dn", ""}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"xl", "1"}}, false},
        {{{"dn", "movie.avi"}, {"xl", "1"}}, false},
        {{{"xt", xt.substr(0, 53)}, {"dn", "m"}, {"xl", "1"}}, false},
        {{{"xt", xt + "A"}, {"dn", "m"}, {"xl", "1"}}, false},
        {{{"xt", "urn:tree:TIGER:" + tth}, {"dn", "m"}, {"xl", "1"}}, false},
        {{{"xt", "urn:tree:tiger:" + std::string(39, 'A')}, {"dn", "m"}, {"xl", "1"}}, false},
        // The TTH and the name become file names: no way out of their folders.
        {{{"xt", "urn:tree:tiger:../../../../../../../../etc/passwdAAAAAA"}, {"dn", "m"}, {"xl", "1"}}, false},
        {{{"xt", "urn:tree:tiger:" + std::string(39, 'a')}, {"dn", "m"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", "../.bashrc"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", ".."}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", std::string("a\0b", 3)}, {"xl", "1"}}, false},
        // The name goes out in answers and file lists once the file is shared.
        {{{"xt", xt}, {"dn", "a|b.avi"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", "a$b.avi"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", "a\x05" "b.avi"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", "a\x01" "b.avi"}, {"xl", "1"}}, false},
        {{{"xt", xt}, {"dn", "a\r\n$Kick x|"}, {"xl", "1"}}, false},
    };
    for (const Case& c : cases) {
        HTTPParser::HTTPCommand command;
        command.query = c.query;
        TTHValue parsed;
        std::string name;
        // size starts at -1, so a successful parse shows that it wrote the size.
        int64_t size = -1;
        const bool valid = HTTPConnection::parseMagnet(command, parsed, name, size);
        EXPECT_EQ(valid, c.valid) << HTTPConnection::param(command, "xt") << " " << HTTPConnection::param(command, "dn")
                                  << " " << HTTPConnection::param(command, "xl");
        // Outputs are compared only when both agree the triple is valid; a mismatch has already
        // failed above.
        if (valid && c.valid) {
            EXPECT_EQ(parsed.toBase32(), tth);
            EXPECT_EQ(name, c.query.at("dn"));
            // stoll is safe here because every valid case has an xl of plain digits no larger than
            // 2^62.
            EXPECT_EQ(size, std::stoll(c.query.at("xl")));
        }
    }
}

class HTTPConnectionControlTest : public httptest::RoutesFixture
{
protected:
    void TearDown() override
    {
        // Only tests that called startSearches have a manager to stop; it is stopped and destroyed
        // before the fixture's own TearDown runs.
        if (searchesStarted) {
            SearchManager::getInstance()->stop();
            SearchManager::destroyInstance();
        }
        RoutesFixture::TearDown();
    }
    // The search manager on the test loop with a clock the test moves and a 10 ms step.
    SearchManager* startSearches()
    {
        SearchManager* searches = SearchManager::getInstance();
        // The lambda reads searchClock on each call, so a test moves the manager's time just by
        // changing that field.
        searches->setClock([this] { return searchClock; });
        searches->setTimerInterval({0, 10000});
        searches->start(&poller);
        searchesStarted = true;
        return searches;
    }
    // The id of a "/search/add" answer.
    static std::string searchId(const std::string& answer)
    {
        const size_t begin = answer.find("<id>");
        const size_t end = answer.find("</id>");
        if (begin == std::string::npos || end == std::string::npos)
            return std::string();
        // 4 is the length of "<id>": for "<id>ab12</id>" the result is "ab12". A missing tag gives
        // an empty id, which the tests treat as a failed add.
        return answer.substr(begin + 4, end - begin - 4);
    }
    std::string searchAnswer(const std::string& id)
    {
        return xmlAnswer("<Search>\r\n\t<id>" + id + "</id>\r\n</Search>\r\n");
    }

    bool searchesStarted = false;
    // A fixed start makes the reported times independent of the real clock; tests only add to it.
    int64_t searchClock = 1700000000;
};

TEST_F(HTTPConnectionControlTest, turnsUploadsOffAndOnAndListsThem)
{
    EXPECT_EQ(curl(api("/uploads")), xmlAnswer("<Uploads/>\r\n"));
    EXPECT_EQ(curl(api("/uploads/list")), xmlAnswer("<Uploads/>\r\n"));
    EXPECT_EQ(curl(api("/uploads/disable")), emptyAnswer("200 OK"));
    EXPECT_FALSE(UploadManager::getInstance()->isEnabled());
    EXPECT_EQ(curl(api("/uploads/enable")), emptyAnswer("200 OK"));
    EXPECT_TRUE(UploadManager::getInstance()->isEnabled());
}

TEST_F(HTTPConnectionControlTest, queuesSearchesThatReachTheHub)
{
    // An interval of 15 s yields the ExpireTime of 30 checked below and sets the 15 s wait before
    // the second search.
    Settings::getInstance()->set(Settings::IntSetting::MinSearchInterval, 15);
    SearchManager* searches = startSearches();

    // Passive: with the hub nick.
    const std::string passive = curl(api("/search/add", "type=VIDEO&q=big%20film"));
    const std::string id = searchId(passive);
    ASSERT_FALSE(id.empty()) << passive;
    EXPECT_EQ(passive, searchAnswer(id));
    // A passive search is sent from "Hub:" with the hub nick, and the space of the query goes out
    // as '$'.
    ASSERT_TRUE(waitUntil([&] { return hub.received(0).find("$Search Hub:tester F?F?0?7?big$film|") != std::string::npos; }))
        << hub.received(0);

    const std::string results = curl(api("/search/get", "id=" + id + "&count=5"));
    // Only the first ten characters that every xmlAnswer starts with are compared, since the
    // results body is checked piece by piece below.
    EXPECT_EQ(results.find(xmlAnswer("").substr(0, 10)), 0u);
    // It owns the answers for 2 x 15 s after its send.
    EXPECT_NE(results.find("<SearchResults>\r\n\t<WaitTime>0</WaitTime>\r\n\t<ExpireTime>30</ExpireTime>"),
              std::string::npos)
        << results;
    EXPECT_NE(results.find("\t<Results/>\r\n\t<BadResults/>\r\n</SearchResults>\r\n"), std::string::npos) << results;

    // After one delete the id is gone, so a get and a second delete both answer 404.
    EXPECT_EQ(curl(api("/search/del", "id=" + id)), emptyAnswer("200 OK"));
    EXPECT_EQ(curl(api("/search/get", "id=" + id)), emptyAnswer("404 Not Found"));
    EXPECT_EQ(curl(api("/search/del", "id=" + id)), emptyAnswer("404 Not Found"));

    // Active: answered by UDP at the hub-reported address, here size-limited.
    // The hub takes the next search 15 s after the last.
    searchClock += 15;
    hubClient.setMode(HubClient::Active);
    hubClient.setExternalIp("127.1.2.3");
    const std::string active = searchId(curl(api("/search/add", "type=AUDIO&q=song&rt=LOWER&rs=500")));
    ASSERT_FALSE(active.empty());
    // In active mode the search names the external IP with the fixture's UDP port, and the rt/rs
    // pair appears as the size-limited fields holding 500.
    const std::string command = "$Search 127.1.2.3:" + std::to_string(udp.getPort()) + " T?T?500?2?song|";
    EXPECT_TRUE(waitUntil([&] { return hub.received(0).find(command) != std::string::npos; })) << hub.received(0);
    // Removed directly, so no search is left queued when TearDown stops the manager.
    searches->removeSearch(active);
}

TEST_F(HTTPConnectionControlTest, refusesBadSearchParameters)
{
    const std::string bad = emptyAnswer("400 Bad Request");
    // Each query lacks type or q, has an empty or lowercase type, has an rt word that is not
    // accepted, or has a zero or non-numeric rs next to rt.
    const std::vector<std::string> refused = {
        "q=film",
        "type=&q=film",
        "type=video&q=film",
        "type=VIDEO",
        "type=VIDEO&q=film&rt=bigger",
        "type=VIDEO&q=film&rt=BIGGER&rs=0",
        "type=VIDEO&q=film&rt=LOWER&rs=x",
    };
    for (const std::string& query : refused)
        EXPECT_EQ(curl(api("/search/add", query)), bad) << query;
    // An empty value counts as given only at the end of the query.
    EXPECT_EQ(curl(url("/search/add?" + tokenQuery() + "&type=VIDEO&q=film&rs=5&rt=")), bad);

    // rt without rs is a limit of 0; an empty q is a query too; rs alone is not looked at.
    std::vector<std::string> ids;
    // The loop variable is taken by value because the list holds const char* values, each turned
    // into a std::string.
    for (const std::string query : {"type=VIDEO&q=film&rt=BIGGER", "type=ANY&q=", "type=TTH&q=x&rs=0"}) {
        const std::string answer = curl(url("/search/add?" + tokenQuery() + "&" + query));
        ids.push_back(searchId(answer));
        EXPECT_EQ(answer, searchAnswer(ids.back())) << query;
    }
    // removeSearch returning true for each shows that every accepted add made a live search.
    for (const std::string& id : ids)
        EXPECT_TRUE(SearchManager::getInstance()->removeSearch(id));

    // Without an id, get and del are bad requests; an unknown id is a 404 instead.
    EXPECT_EQ(curl(api("/search/get")), bad);
    EXPECT_EQ(curl(api("/search/del")), bad);
    EXPECT_EQ(curl(api("/search/get", "id=never")), emptyAnswer("404 Not Found"));
    EXPECT_EQ(curl(api("/search/del", "id=never")), emptyAnswer("404 Not Found"));
}

} // namespace
