#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The most of the times (ascending) that lie within any span [t, t + span): what a bound
// of "n in any span" must never exceed.
template <typename Time, typename Span>
size_t mostWithin(const std::vector<Time>& times, Span span)
{
    size_t most = 0;
    for (size_t first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= span)
            ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}
