#pragma once

#include <string>

// Keeps the user's nick through the hub's refusals. The usual refusal is a session of
// our own that the hub still holds after a dead route (a ghost, dropped once the hub
// next writes to it), or another user's live session. The nick in conf.xml is never
// touched here: the same nick is tried again a few times; then the session logs in
// under a random stand-in nick, kept for this session only (a login also makes the hub
// write to a ghost), until the hub shows the user's nick gone and it is tried again.
// Lives in the hub client, across its connections. Engine loop only.
class NickKeeper
{
public:
    // Refusals of the user's nick tried again before a stand-in is used.
    static constexpr int SameNickRetries = 2;

    enum class Next
    {
        SameNick,  // try the user's nick again after a pause
        StandIn,   // log in under the stand-in
    };

    // The nick this connection logs in under: the stand-in, or empty for the user's own.
    // A changed own nick starts afresh.
    const std::string& standInFor(const std::string& ownNick);
    // The hub refused the user's nick.
    Next ownNickRefused();
    // The hub refused the stand-in (another user has it): another one next time.
    void standInRefused();
    // The hub took the user's nick.
    void ownNickTaken();
    // The hub no longer lists the user's nick: the next login tries it once. `fromList`:
    // its user list said so, rather than a $Quit for it.
    void ownNickFree(bool fromList);
    // The user list may tell that the nick is free: not after a nick the list left out
    // was refused (the hub refuses it for another reason, and asking again at every
    // stand-in login would bounce between the two nicks).
    bool trustsList() const { return !m_listMisled; }

private:
    std::string m_ownNick;
    std::string m_standIn;
    bool m_useStandIn = false;
    int m_refusals = 0;
    bool m_freed = false;
    bool m_freedByList = false;
    bool m_listMisled = false;
};
