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

} // namespace
