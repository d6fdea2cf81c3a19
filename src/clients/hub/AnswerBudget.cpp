/*
 * Counts answers in the current second, per searcher and in all, and resets both counts whenever
 * the second changes.
 */
#include "clients/hub/AnswerBudget.h"

bool AnswerBudget::take(const std::string& searcher, int64_t second)
{
    if (second != m_second) {
        m_second = second;
        m_total = 0;
        m_perSearcher.clear();
    }
    if (m_total >= Total)
        return false;
    // A new searcher starts at 0 and is never refused here.
    auto found = m_perSearcher.emplace(searcher, 0).first;
    if (found->second >= PerSearcher)
        return false;
    ++found->second;
    ++m_total;
    return true;
}
