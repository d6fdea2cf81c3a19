#include "clients/hub/NickKeeper.h"

#include "clients/hub/HubConnection.h"

const std::string& NickKeeper::standInFor(const std::string& ownNick)
{
    if (ownNick != m_ownNick) {
        *this = NickKeeper();
        m_ownNick = ownNick;
    }
    static const std::string none;
    return m_useStandIn ? m_standIn : none;
}

NickKeeper::Next NickKeeper::ownNickRefused()
{
    // Freed, yet refused: someone took it at once, or the hub refuses it for another
    // reason. Trying again would only keep the user off the hub.
    const bool wasFreed = m_freed;
    m_freed = false;
    if (wasFreed && m_freedByList)
        m_listMisled = true;
    if (!wasFreed && ++m_refusals <= SameNickRetries)
        return Next::SameNick;
    // One stand-in for the whole wait: other users see one nick come and go.
    if (m_standIn.empty())
        m_standIn = HubConnection::makeRandomNick();
    m_useStandIn = true;
    return Next::StandIn;
}

void NickKeeper::standInRefused()
{
    // The random nick's generator is seeded with the second: a refusal in the same
    // second as the last draw would give the refused nick again.
    std::string nick = HubConnection::makeRandomNick();
    m_standIn = nick != m_standIn ? nick : nick + "_";
}

void NickKeeper::ownNickTaken()
{
    const std::string own = m_ownNick;
    *this = NickKeeper();
    m_ownNick = own;
}

void NickKeeper::ownNickFree(bool fromList)
{
    m_useStandIn = false;
    m_freed = true;
    m_freedByList = fromList;
}
