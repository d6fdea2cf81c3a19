#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/time.h>

#include "TCPBufferedSocket.h"
#include "clients/dc/DCParser.h"
#include "clients/hub/AnswerBudget.h"
#include "clients/hub/FairAnswers.h"
#include "clients/hub/ListedUsers.h"

class HubClient;

// The connection to the hub: logs in ($Lock, $Key and $ValidateNick, then $Hello),
// keeps the hub informed with $MyINFO, keeps the link alive, answers searches and turns
// the hub's connection requests into peer connections.
class HubConnection : public TCPBufferedSocket
{
public:
    // User lists and $MyINFO floods of large hubs arrive in one go.
    static constexpr size_t MaxInput = 4 * 1024 * 1024;
    // Login states.
    static constexpr int32_t WaitingLock = 0;
    static constexpr int32_t WaitingHello = 2;
    static constexpr int32_t LoggedIn = 3;
    // Users the hub has listed to us ($NickList, $MyINFO) and not yet seen quit; beyond these
    // the one listed longest ago is forgotten.
    static constexpr size_t MaxListedUsers = 100000;
    // $GetINFO for nicks not listed that ask us to connect: one nick once a minute, all
    // nicks together this many times.
    static constexpr size_t MaxInfoRequestsPerMinute = 10;

    explicit HubConnection(bufferevent* bev);
    ~HubConnection() override;

    // The hub connection has no read time-out: a quiet hub is no dead one. The link is
    // watched by the kernel (keep-alive probes, a bound on unanswered bytes) and by our
    // keep-alive writes instead, set up here.
    void onTimeout() override {}
    void onConnected() override;

    // 14 to 27 characters of [0-9a-z_], from the C runtime generator seeded with the time.
    static std::string makeRandomNick();
    // Empty nicks and nicks with a blank, '$', '|' or a control character are refused.
    static bool isUsableNick(const std::string& nick);
    // Takes the nick for this hub and keeps it in conf.xml for later connections.
    void selectNick(const std::string& nick);
    // Logs in under a stand-in nick, for this connection only, while the hub holds the
    // user's own (see NickKeeper); conf.xml keeps the user's.
    void useStandIn(const std::string& nick);

    // Builds and sends $MyINFO when logged in, marked and the mode is decided; once the
    // first went out, only a changed one, spaced by the hub client's myINFOSpacing.
    void sendMyINFO();
    void buildMyINFO();
    void setMyINFOMark() { m_myINFOMark = true; }
    // Once logged in: looks for a change ahead of the periodic tick, keeping the hub
    // client's myINFOSpacing after the last $MyINFO; the tick then counts from there.
    void sendMyINFOSoon();

    const std::string& getNick() const { return m_nick; }
    // The nick as it goes on the wire, in the hub's code page.
    const std::string& getWireNick() const { return m_wireNick; }
    const std::string& getHubName() const { return m_hubName; }
    // Our first $MyINFO went out.
    bool isLoggedIn() const { return m_loggedIn; }
    // The hub has added us to its users (or admissionWait passed after our first
    // $MyINFO): only now does it pass our searches and connection requests on.
    bool isAdmitted() const { return m_admitted; }
    // The hub has listed this user (nick as on the wire) and not seen him quit.
    bool isListedUser(const std::string& wireNick) const { return m_listedUsers.contains(wireNick); }
    int32_t getLoginState() const { return m_loginState; }

private:
    void onSearch(IParser::ParsedCommandBase* command);
    void onHubName(IParser::ParsedCommandBase* command);
    void onLock(IParser::ParsedCommandBase* command);
    void onHello(IParser::ParsedCommandBase* command);
    void onValidateDenide(IParser::ParsedCommandBase* command);
    void onQuit(IParser::ParsedCommandBase* command);
    void onNickList(IParser::ParsedCommandBase* command);
    void onGetPass(IParser::ParsedCommandBase* command);
    void onConnectToMe(IParser::ParsedCommandBase* command);
    void onRevConnectToMe(IParser::ParsedCommandBase* command);
    void onForceMove(IParser::ParsedCommandBase* command);
    void onUserIP(IParser::ParsedCommandBase* command);
    void onMyINFO(IParser::ParsedCommandBase* command);
    void listUser(const std::string& wireNick);
    // A user we have not been told of asks us for something: the hub is asked for his
    // $MyINFO, so that his next request finds him listed.
    void askForUser(const std::string& wireNick);

    // The hub refused our nick, or wants a password for it: the hub client decides what
    // the next login tries, and when; conf.xml keeps the user's nick.
    void nickRefused(bool passwordAsked, const char* reason);
    // Under a stand-in: the hub no longer lists the user's nick, or it is time to try it.
    void ownNickFree(const char* sign, bool fromList);
    static void onStandInTimer(int, short, void* arg);
    HubClient& hubClient() const;
    void startMyINFOTimer(const timeval& interval);
    void stopMyINFOTimer();
    static void onMyINFOTimer(int, short, void* arg);
    static void onMyINFOSoonTimer(int, short, void* arg);
    // The hub showed that it added us, or the wait for a sign ran out.
    void admit(const char* sign);
    static void onAdmissionTimer(int, short, void* arg);
    static void onKeepAliveTimer(int, short, void* arg);
    void removeTimer(event*& timer);

    DCParser m_parser;
    AnswerBudget m_answerBudget;
    ListedUsers m_listedUsers {MaxListedUsers};
    FairAnswers m_infoRequests {{1, MaxInfoRequestsPerMinute, 60000, 256, 60000}};
    // A $NickList came this session.
    bool m_nickListCame = false;
    bool m_loggedIn = false;
    bool m_admitted = false;
    int32_t m_loginState = WaitingLock;
    std::string m_nick;
    std::string m_wireNick;
    bool m_standIn = false;
    // Under a stand-in: the user's nick, as the hub lists it.
    std::string m_ownWireNick;
    event* m_standInTimer = nullptr;
    bool m_nickListAsked = false;
    std::string m_hubName;
    std::string m_myINFO;
    // The last $MyINFO the hub got: an unchanged one is not sent again.
    std::string m_sentMyINFO;
    bool m_myINFOMark = false;
    event* m_myINFOTimer = nullptr;
    event* m_myINFOSoonTimer = nullptr;
    timeval m_lastMyINFO {0, 0};
    event* m_admissionTimer = nullptr;
    event* m_keepAliveTimer = nullptr;
    // Bytes sent by the last keep-alive tick: none since means the link was quiet.
    uint64_t m_sentAtKeepAlive = 0;
};
