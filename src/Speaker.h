#pragma once

#include <algorithm>
#include <vector>

// A list of listeners of one interface L, called in the order they were added. It never
// owns a listener. Used on its owner's loop thread only.
//
// fire() may be re-entered by a listener, and a listener may add or remove listeners
// while it is called: the dispatch in progress goes over the list as it was when it
// began, skipping any listener removed since (it may already be deleted).
template <class L>
class Speaker
{
public:
    virtual ~Speaker() = default;

    void addListener(L* listener);
    void removeListener(L* listener);
    bool hasListener(const L* listener) const;
    size_t listenerCount() const { return m_listeners.size(); }

    template <class... Params, class... Args>
    void fire(void (L::*operation)(Params...), Args&&... args);

private:
    std::vector<L*> m_listeners;
};

template <class L>
void Speaker<L>::addListener(L* listener)
{
    if (!hasListener(listener))
        m_listeners.push_back(listener);
}

template <class L>
void Speaker<L>::removeListener(L* listener)
{
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

template <class L>
bool Speaker<L>::hasListener(const L* listener) const
{
    return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

template <class L>
template <class... Params, class... Args>
void Speaker<L>::fire(void (L::*operation)(Params...), Args&&... args)
{
    // A copy per call: a nested fire() must not overwrite the list this one walks.
    const std::vector<L*> snapshot = m_listeners;
    for (L* listener : snapshot) {
        if (hasListener(listener))
            (listener->*operation)(args...);
    }
}
