#include "search/SearchRequestList.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/SearchRequest.h"

namespace {

using Ids = std::vector<std::string>;

class SearchRequestListTest : public ::testing::Test
{
protected:
    SearchRequest* make(const std::string& id)
    {
        m_owned.push_back(std::make_unique<SearchRequest>(Search(), false, id));
        return m_owned.back().get();
    }
    std::string frontId() const { return m_list.front() ? m_list.front()->id : "none"; }
    // One slot: the front goes out, and leaves once its window has passed.
    std::string serveSlot()
    {
        SearchRequest* front = m_list.front();
        if (!front)
            return "none";
        m_list.markSent(front);
        const std::string id = front->id;
        m_list.remove(id);
        return id;
    }

    std::vector<std::unique_ptr<SearchRequest>> m_owned;
    SearchRequestList m_list;
};

TEST_F(SearchRequestListTest, servesLevelZeroFirstAndOldestFirstWithinALevel)
{
    EXPECT_EQ(frontId(), "none");
    m_list.add(make("b3"), 3);
    m_list.add(make("u1"), 1);
    m_list.add(make("u2"), 1);
    m_list.add(make("s2"), 2);
    m_list.add(make("x0"), 0);
    m_list.add(make("bad"), 4);
    m_list.add(make("neg"), -1);
    m_list.add(nullptr, 0);
    EXPECT_EQ(m_list.size(), 5u);
    EXPECT_EQ(m_list.find("bad"), nullptr);

    const std::vector<std::pair<std::string, Ids>> ahead = {
        {"x0", {}},
        {"u1", {"x0"}},
        {"u2", {"x0", "u1"}},
        {"s2", {"x0", "u1", "u2"}},
        {"b3", {"x0", "u1", "u2", "s2"}},
        {"unknown", {}},
    };
    for (const auto& [id, expected] : ahead)
        EXPECT_EQ(m_list.getRequestsAhead(id), expected) << id;

    Ids served;
    while (SearchRequest* front = m_list.front()) {
        served.push_back(front->id);
        m_list.remove(front->id);
    }
    EXPECT_EQ(served, (Ids {"x0", "u1", "u2", "s2", "b3"}));
    EXPECT_EQ(m_list.size(), 0u);
}

TEST_F(SearchRequestListTest, removesFromTheMiddleOfALevelAndForgetsTheId)
{
    SearchRequest* a = make("a");
    m_list.add(a, 2);
    m_list.add(make("b"), 2);
    m_list.add(make("c"), 2);
    m_list.remove("b");
    m_list.remove("b");
    m_list.remove("never");
    EXPECT_EQ(m_list.find("b"), nullptr);
    EXPECT_EQ(m_list.find("a"), a);
    EXPECT_EQ(m_list.getRequestsAhead("c"), (Ids {"a"}));
    EXPECT_EQ(m_list.size(), 2u);
    // A removed id may be queued again, on another level.
    m_list.add(make("b"), 0);
    EXPECT_EQ(frontId(), "b");
}

// A page that searches in every slot keeps the downloads' sources waiting no longer than
// TurnAfter of its slots: the slot after goes to the oldest source search (level 2 before
// the repeats of level 3).
TEST_F(SearchRequestListTest, aPageSearchingInEverySlotLeavesSourceSearchesTheirTurn)
{
    ASSERT_EQ(SearchRequestList::TurnAfter, 1);
    m_list.add(make("r1"), 3);
    m_list.add(make("s1"), 2);
    m_list.add(make("s2"), 2);
    Ids served;
    for (int slot = 1; slot <= 8; ++slot) {
        m_list.add(make("p" + std::to_string(slot)), 1);
        served.push_back(serveSlot());
    }
    EXPECT_EQ(served, (Ids {"p1", "s1", "p2", "s2", "p3", "r1", "p4", "p5"}));
}

// A source search sent on its turn keeps the front through its window: a page search
// made meanwhile waits for it, a stream's search does not. One sent when no page search
// waited gives the front up to the next page search, as before.
TEST_F(SearchRequestListTest, aSourceSearchOnItsTurnKeepsTheFrontUntilItsWindowEnds)
{
    m_list.add(make("s1"), 2);
    m_list.add(make("p1"), 1);
    EXPECT_EQ(serveSlot(), "p1");
    SearchRequest* onTurn = m_list.front();
    ASSERT_EQ(frontId(), "s1");
    m_list.markSent(onTurn);
    m_list.add(make("p2"), 1);
    EXPECT_EQ(frontId(), "s1");
    m_list.add(make("x0"), 0);
    EXPECT_EQ(serveSlot(), "x0");
    EXPECT_EQ(frontId(), "s1");
    m_list.remove("s1");
    EXPECT_EQ(frontId(), "p2");

    // The page's last search keeps its own window: the turn waits for it to leave.
    m_list.add(make("s2"), 2);
    m_list.markSent(m_list.front());
    EXPECT_EQ(frontId(), "p2");
    m_list.remove("p2");
    EXPECT_EQ(frontId(), "s2");

    // Nothing waited above it: the next page search comes first.
    m_list.markSent(m_list.front());
    m_list.remove("s2");
    m_list.add(make("s3"), 2);
    m_list.markSent(m_list.front());
    m_list.add(make("p3"), 1);
    EXPECT_EQ(frontId(), "p3");
}

} // namespace
