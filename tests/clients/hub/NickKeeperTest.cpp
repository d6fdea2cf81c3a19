#include "clients/hub/NickKeeper.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The hub's answers, one login after another, and what the keeper makes of them:
//   d  $ValidateDenide for the login's nick
//   p  $GetPass for it (registered under a password we lack)
//   h  $Hello: the login was taken; until the session ends:
//   q  a $Quit for the user's nick        l  a user list without it
//   m  the next login goes to another hub (a redirect)
// `logins`: the nick of each login, o the user's, s the stand-in. `pauses`: the pause
// after each refusal, in ms.
struct Case
{
    const char* what;
    std::string answers;
    std::string logins;
    std::vector<long> pauses;
    bool trustsList;
};

const NickKeeper::Pauses Pauses {{10, 0}, {5, 0}, {300, 0}};

long ms(const timeval& t)
{
    return t.tv_sec * 1000 + t.tv_usec / 1000;
}

TEST(NickKeeperTest, eachPathOfTheNickThroughTheHubsAnswers)
{
    const std::vector<Case> table = {
        {"a hub that refuses every nick: one stand-in, turns with the user's nick, pauses doubling up to the limit",
         "ddddddddd", "ooosososo", {10000, 10000, 5000, 20000, 40000, 80000, 160000, 300000, 300000}, true},
        {"a nick a live session holds: a stand-in once the same nick was tried thrice, the nick again on its $Quit",
         "dddhqh", "ooos" "o", {10000, 10000, 5000}, true},
        {"once the nick was taken, a later refusal starts afresh",
         "dddhqhd" "d", "ooos" "o" "oo", {10000, 10000, 5000, 10000, 10000}, true},
        {"a nick the user list lacks but the hub refuses: back to the stand-in at once, the list no longer asked",
         "dddhldh", "ooos" "os", {10000, 10000, 5000, 5000}, false},
        {"the stand-in's login ends the back-off",
         "dddddhd", "ooosos" "s", {10000, 10000, 5000, 20000, 40000, 20000}, true},
        {"a registered nick: the stand-in, and the nick is not tried again on that hub",
         "phqhlhd", "os" "s" "s" "s", {5000, 20000}, false},
        {"a registered nick whose stand-in is refused too keeps the stand-in, backing off",
         "pddd", "osss", {5000, 20000, 40000, 80000}, false},
        {"a redirect while the stand-in is in use: the new hub starts from the user's nick",
         "dddhmd" "ddh", "ooos" "ooos", {10000, 10000, 5000, 10000, 10000, 5000}, true},
        {"a redirect after a registered nick: the new hub is asked for it",
         "phmh", "os" "o", {5000}, true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        NickKeeper keeper;
        std::string hub = "127.0.0.1:411";
        std::string logins;
        std::vector<long> pauses;
        std::set<std::string> standIns;
        bool standIn = false;
        for (const char answer : c.answers) {
            if (answer == 'q' || answer == 'l') {
                keeper.ownNickFree(answer == 'l');
                continue;
            }
            if (answer == 'm') {
                hub = "127.0.0.2:411";
                continue;
            }
            const std::string& nick = keeper.nickFor(hub, "tester");
            standIn = !nick.empty();
            logins += standIn ? 's' : 'o';
            if (standIn)
                standIns.insert(nick);
            if (answer == 'h')
                keeper.taken(standIn);
            else
                pauses.push_back(ms(keeper.refused(standIn, answer == 'p', Pauses)));
        }
        EXPECT_EQ(logins, c.logins);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_LE(standIns.size(), 1u);
        EXPECT_EQ(keeper.trustsList(), c.trustsList);
    }
}

// The stand-in is a random nick a hub takes, and one for the whole session: the same on
// every hub and after the user changes his nick.
TEST(NickKeeperTest, oneStandInForTheWholeSession)
{
    NickKeeper keeper;
    std::set<std::string> standIns;
    const std::vector<std::pair<std::string, std::string>> hubsAndNicks = {
        {"127.0.0.1:411", "tester"}, {"127.0.0.2:411", "tester"}, {"127.0.0.2:411", "renamed"}};
    for (const auto& [hub, own] : hubsAndNicks) {
        for (int i = 0; i <= NickKeeper::SameNickRetries; ++i) {
            ASSERT_TRUE(keeper.nickFor(hub, own).empty());
            keeper.refused(false, false, Pauses);
        }
        const std::string standIn = keeper.nickFor(hub, own);
        EXPECT_GE(standIn.size(), 14u);
        EXPECT_EQ(standIn.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
        standIns.insert(standIn);
    }
    EXPECT_EQ(standIns.size(), 1u);
}

} // namespace
