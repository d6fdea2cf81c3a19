#pragma once

#include <string>

#include <sys/time.h>

// Keeps the user's nick through the hub's refusals. The usual refusal is a session of
// our own that the hub still holds after a dead route (a ghost, dropped once the hub
// next writes to it), or another user's live session. The nick in conf.xml is never
// touched here: the same nick is tried again a few times; then the session logs in
// under a random stand-in nick, kept for this session only (a login also makes the hub
// write to a ghost), until the hub shows the user's nick gone and it is tried again.
// A nick registered under a password we lack is not tried again on that hub.
//
// One stand-in serves the whole session: a hub that refuses it as well refuses more
// than a held nick, and every refused login after that waits twice as long as the one
// before, up to a limit, the user's nick and the stand-in taking turns. Each hub starts
// from the user's nick. Lives in the hub client, across its connections. Engine loop only.
class NickKeeper
{
public:
    // Refusals of the user's nick tried again before a stand-in is used.
    static constexpr int SameNickRetries = 2;

    // Pauses before the next login after a refusal.
    struct Pauses
    {
        timeval sameNick;   // the user's nick once more
        timeval newNick;    // a nick the hub has not refused since the last login
        timeval longest;    // where the back-off stops growing
    };

    // The nick the next login to `hub` (its address) uses: the stand-in, or empty for the
    // user's own. Another hub, or a changed own nick, starts afresh from the user's nick.
    const std::string& nickFor(const std::string& hub, const std::string& ownNick);
    // The hub refused the login's nick ($ValidateDenide), or wants a password for it
    // ($GetPass): the pause before the next login.
    timeval refused(bool standIn, bool passwordAsked, const Pauses& pauses);
    // The hub took the login ($Hello).
    void taken(bool standIn);
    // The hub no longer lists the user's nick: true when the next login is to try it once.
    // `fromList`: its user list said so, rather than a $Quit for it.
    bool ownNickFree(bool fromList);
    // The user list may tell that the nick is free: not for a registered nick, and not
    // after a nick the list left out was refused (the hub refuses it for another reason,
    // and asking again at every stand-in login would bounce between the two nicks).
    bool trustsList() const { return !m_listMisled && !m_registered; }

private:
    timeval backOff(const Pauses& pauses);
    // Everything but the stand-in forgotten.
    void startAfresh(const std::string& hub, const std::string& ownNick);

    // Drawn once, at the first need.
    std::string m_standIn;
    // What the state below is about.
    std::string m_hub;
    std::string m_ownNick;
    bool m_useStandIn = false;
    // Refusals of the user's nick.
    int m_refusals = 0;
    // Since the last login the hub took: the stand-in was refused; back-off pauses taken.
    bool m_standInRefused = false;
    int m_backOffs = 0;
    bool m_freed = false;
    bool m_freedByList = false;
    bool m_listMisled = false;
    bool m_registered = false;
};
