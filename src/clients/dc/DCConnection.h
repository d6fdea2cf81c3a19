#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/time.h>

#include "IParser.h"
#include "SpeedMeter.h"
#include "TTHValue.h"
#include "clients/dc/DCParser.h"
#include "uploads/UploadConnection.h"

struct bufferevent;
class DCPeerMediator;
class DownloadChunk;

// One NMDC client-to-client connection, incoming or outgoing alike. Both ends open with
// $MyNick and $Lock; then $Supports, $Direction (with a random number) and $Key settle
// who downloads. The downloading side fetches chunks with $ADCGET and reads the $ADCSND
// data raw; the uploading side serves files and file lists.
class DCConnection : public UploadConnection
{
public:
    // Handshake states, in the order the commands arrive.
    static constexpr int32_t WaitingMyNick = 4;
    static constexpr int32_t WaitingLock = 0;
    static constexpr int32_t WaitingDirection = 5;
    static constexpr int32_t WaitingKey = 1;
    // Directions: what a side wants.
    static constexpr int32_t Upload = 0;
    static constexpr int32_t Download = 1;
    static constexpr int32_t Unknown = 2;
    // Where the handshake left this connection.
    enum class Role { None, Uploading, Downloading };

    DCConnection(bufferevent* bev, DCPeerMediator& mediator);
    ~DCConnection() override;

    // Fetches the part of the chunk not yet written; the peer has the request timeout to
    // answer.
    void requestChunk(DownloadChunk* chunk);
    // The download manager clears it when a chunk completes or is taken back.
    void setCurrentChunk(DownloadChunk* chunk) { m_chunk = chunk; }
    DownloadChunk* getCurrentChunk() const { return m_chunk; }
    // Bytes per second: the larger of the receive speed now and the last chunk's.
    uint64_t getSpeed();
    // Bytes to ask for next: about a second of what this source delivers, from a rate
    // measured over at least a second of data; until then at most twice the last chunk,
    // so that a first chunk that came in one burst does not size the next. 0: no figure
    // yet.
    uint64_t getRequestFloor() const;
    // Microseconds from our last chunk request to its $ADCSND; 0 before the first answer.
    int64_t getRoundTrip() const { return m_roundTrip; }
    const std::string& getRemoteNick() const { return m_remoteNick; }

    // Starts the handshake time-out.
    void onConnected() override;
    void onTimeout() override;
    bool isWaitingForUs() const override;
    // Records no handler claims: chunk data while it is expected, else unknown commands.
    void onCommand(IParser::ParsedCommandBase* command) override;

    int32_t getState() const { return m_state; }
    int32_t getOwnDirection() const { return m_ownDirection; }
    int32_t getRemoteDirection() const { return m_remoteDirection; }
    uint32_t getOwnNumber() const { return m_ownNumber; }
    int32_t getRemoteNumber() const { return m_remoteNumber; }
    Role getRole() const { return m_role; }
    bool isReadingData() const { return m_rawMode; }
    // We made the connection (the hub passed on a peer's $ConnectToMe).
    bool isOutgoing() const { return m_outgoing; }
    // The peer has asked us for something ($ADCGET or $Get).
    bool hasRequested() const { return m_requested; }
    void setOutgoing(bool outgoing) { m_outgoing = outgoing; }
    // 3 s by default; tests shorten it.
    void setRequestTimeout(const timeval& timeout) { m_requestTimeout = timeout; }
    // How long chunk data may stop coming before the source is dropped (30 s).
    void setDataTimeout(const timeval& timeout) { m_dataTimeout = timeout; }
    void setHandshakeTimeout(const timeval& timeout) { m_handshakeTimeout = timeout; }

protected:
    // A request waits while an upload runs: requests are served one after the other.
    bool shouldHoldInput() const override;
    // Notes when the peer last sent anything: the chunk time-outs count from there.
    void onRead() override;

private:
    // The socket keeps one parser for a whole read pass, so the switch between commands
    // and chunk data happens in here: bytes that follow $ADCSND in the same segment are
    // already data.
    class SwitchingParser : public IParser
    {
    public:
        explicit SwitchingParser(DCConnection& owner) : IParser("DCParser"), m_owner(owner) {}
        ParsedCommandBase* parse(const char* data, uint32_t length) override;

    private:
        DCConnection& m_owner;
    };

    // Registers a handler that a closed connection skips: the commands that follow a
    // close in the same segment change neither the state nor the close reason.
    template <class Command>
    void handle(const char* name, void (DCConnection::*operation)(Command*))
    {
        setHandler(name, [this, operation](IParser::ParsedCommandBase* command) {
            if (!isClosed())
                (this->*operation)(static_cast<Command*>(command));
        });
    }

    void onMyNick(DCParser::MyNickCommand* command);
    void onLock(DCParser::LockCommand* command);
    void onDirection(DCParser::DirectionCommand* command);
    void onKey(DCParser::KeyCommand* command);
    void onADCSND(DCParser::ADCSNDCommand* command);
    void onADCGET(DCParser::ADCGETCommand* command);
    void onGet(DCParser::GetCommand* command);
    void onSend(DCParser::SendCommand* command);
    void announceFile(const std::string& wireName, int64_t start);
    void sendAnnouncedFile();
    void onError(DCParser::ErrorCommand* command);
    void onMaxedOut(DCParser::MaxedOutCommand* command);
    void onTo(DCParser::ToCommand* command);
    void onPortCheck(DCParser::PortCheckerCommand* command);
    void onData(IParser::ParsedCommandBase* command);

    // Closes, with the reason for the request named, unless this side may serve now.
    bool maySendFiles(const char* request);
    void settleRoles();
    void becomeUploader();
    void becomeDownloader();
    void serveFileList(const std::string& identifier);
    // `answer` gets the file list (null or empty: none to give) once it is ready, unless
    // the connection has closed or gone by then.
    void withFileList(bool bz2, std::function<void(const SharedBuffer&)> answer);
    // Queues the list from offset on, with `head` in front, when the lists in flight to
    // all peers leave room for it; else answers $MaxedOut and returns false.
    bool sendFileList(const std::string& head, const SharedBuffer& list, size_t offset);
    void serveFile(const DCParser::ADCGETCommand& command);
    void serveTreeLeaves(const std::string& identifier);
    void sendText(const std::string& text);
    void abortCurrentChunk();
    // A chunk's data has come in whole: adds it to the rate measure.
    void measureChunk(uint64_t bytes, const timeval& now);
    timeval loopNow() const;

    DCPeerMediator& m_mediator;
    SpeedMeter m_speedMeter;
    int32_t m_state = WaitingMyNick;
    std::string m_remoteNick;
    int32_t m_ownDirection = Unknown;
    int32_t m_remoteDirection = Unknown;
    uint32_t m_ownNumber = 0;
    int32_t m_remoteNumber = 0;
    DownloadChunk* m_chunk = nullptr;
    DCParser m_commandParser;
    IParser m_rawParser {"IParser"};
    SwitchingParser m_parser {*this};
    bool m_rawMode = false;
    bool m_outgoing = false;
    bool m_requested = false;
    uint64_t m_lastChunkSpeed = 0;
    Role m_role = Role::None;
    timeval m_requestTimeout {3, 0};
    // A peer that keeps sending is never cut off, however slow: only silence counts.
    // 30 s is ncdc's idle time-out for a transfer (eiskaltdcpp waits up to 180 s).
    timeval m_dataTimeout {30, 0};
    // When the peer last sent a byte, or our request went out if that is later.
    timeval m_lastActivity {0, 0};
    // The last request went out then; its answer came that long after.
    timeval m_requestSent {0, 0};
    int64_t m_roundTrip = 0;
    // The current chunk's $ADCSND arrived then, asking for this many bytes.
    timeval m_dataStart {0, 0};
    uint64_t m_dataLength = 0;
    // Chunk data not yet measured: bytes and the microseconds they took.
    uint64_t m_measureBytes = 0;
    int64_t m_measureMicros = 0;
    // Bytes of the last chunk this connection finished.
    uint64_t m_lastChunkSize = 0;
    timeval m_handshakeTimeout {30, 0};
    // Bumped by every request, so completing a chunk can tell whether a new one went out.
    uint64_t m_requests = 0;
    // The file list a $Get announced with $FileLength, sent from the offset on $Send.
    SharedBuffer m_pendingList;
    size_t m_pendingOffset = 0;
    // A shared file a $Get announced, uploaded on $Send.
    struct PendingFile
    {
        TTHValue tth;
        int64_t start = 0;
        int64_t length = 0;
    };
    std::optional<PendingFile> m_pendingFile;
    // A file list is being built for the peer.
    bool m_listPending = false;
    // Cleared when the connection goes: a list that arrives later finds nobody to answer.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
