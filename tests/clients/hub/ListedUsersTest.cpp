#include "clients/hub/ListedUsers.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Nicks up to the hubs' length are noted, longer ones never; a full table forgets the
// user listed longest ago, and a user listed again counts as listed last.
TEST(ListedUsersTest, boundedByCountAndNickLengthAndMakesRoomForNewUsers)
{
    ListedUsers users(3);
    EXPECT_FALSE(users.add(""));
    EXPECT_FALSE(users.add(std::string(ListedUsers::MaxNickBytes + 1, 'x')));
    EXPECT_TRUE(users.add(std::string(ListedUsers::MaxNickBytes, 'x')));
    EXPECT_TRUE(users.add("alice"));
    EXPECT_TRUE(users.add("bob"));
    EXPECT_TRUE(users.add(std::string(ListedUsers::MaxNickBytes, 'x')));   // listed again
    EXPECT_EQ(users.size(), 3u);

    EXPECT_TRUE(users.add("carol"));
    EXPECT_EQ(users.size(), 3u);
    EXPECT_FALSE(users.contains("alice"));
    EXPECT_TRUE(users.contains("bob"));
    EXPECT_TRUE(users.contains(std::string(ListedUsers::MaxNickBytes, 'x')));
    EXPECT_TRUE(users.contains("carol"));

    users.remove("bob");
    users.remove("nobody");
    EXPECT_FALSE(users.contains("bob"));
    EXPECT_EQ(users.size(), 2u);
    EXPECT_TRUE(users.add("dave"));
    EXPECT_TRUE(users.contains("carol"));
    EXPECT_TRUE(users.contains("dave"));

    // Listed again and again, a user still counts from his last listing.
    ListedUsers again(2);
    for (int i = 0; i < 1000; ++i) {
        again.add("a");
        again.add("b");
    }
    again.add("a");
    again.add("c");
    EXPECT_TRUE(again.contains("a"));
    EXPECT_FALSE(again.contains("b"));
    EXPECT_TRUE(again.contains("c"));
    EXPECT_EQ(again.size(), 2u);
}

} // namespace
