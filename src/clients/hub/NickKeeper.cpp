#include "clients/hub/NickKeeper.h"

#include "clients/hub/HubConnection.h"

const std::string& NickKeeper::nickFor(const std::string& hub, const std::string& ownNick)
{
    if (hub != m_hub || ownNick != m_ownNick)
        startAfresh(hub, ownNick);
    static const std::string none;
    return m_useStandIn ? m_standIn : none;
}

timeval NickKeeper::refused(bool standIn, bool passwordAsked, const Pauses& pauses)
{
    if (standIn) {
        // Refused as well: not for a held nick. The user's nick is as good a try, unless
        // it wants a password.
        m_standInRefused = true;
        m_useStandIn = m_registered;
        return backOff(pauses);
    }
    // Freed, yet refused: someone took it at once, or the hub refuses it for another
    // reason. Trying again would only keep the user off the hub.
    const bool wasFreed = m_freed;
    m_freed = false;
    if (wasFreed && m_freedByList)
        m_listMisled = true;
    // A registered nick stays registered: no point in asking again.
    m_registered = m_registered || passwordAsked;
    if (!wasFreed && !m_registered && !m_standInRefused && ++m_refusals <= SameNickRetries)
        return pauses.sameNick;
    // One stand-in for the whole session: other users see one nick come and go.
    if (m_standIn.empty())
        m_standIn = HubConnection::makeRandomNick();
    m_useStandIn = true;
    return m_standInRefused ? backOff(pauses) : pauses.newNick;
}

timeval NickKeeper::backOff(const Pauses& pauses)
{
    // sameNick doubled at each step; the shift stops once the limit is passed.
    if (m_backOffs < 30)
        ++m_backOffs;
    const long long base = pauses.sameNick.tv_sec * 1000000LL + pauses.sameNick.tv_usec;
    const long long limit = pauses.longest.tv_sec * 1000000LL + pauses.longest.tv_usec;
    long long pause = base;
    for (int i = 0; i < m_backOffs && pause < limit; ++i)
        pause *= 2;
    if (pause > limit)
        pause = limit;
    return {static_cast<time_t>(pause / 1000000), static_cast<suseconds_t>(pause % 1000000)};
}

void NickKeeper::taken(bool standIn)
{
    m_standInRefused = false;
    m_backOffs = 0;
    if (!standIn)
        startAfresh(m_hub, m_ownNick);
}

void NickKeeper::startAfresh(const std::string& hub, const std::string& ownNick)
{
    NickKeeper fresh;
    fresh.m_standIn = std::move(m_standIn);
    fresh.m_hub = hub;
    fresh.m_ownNick = ownNick;
    *this = std::move(fresh);
}

bool NickKeeper::ownNickFree(bool fromList)
{
    if (m_registered)
        return false;
    m_useStandIn = false;
    m_freed = true;
    m_freedByList = fromList;
    return true;
}
