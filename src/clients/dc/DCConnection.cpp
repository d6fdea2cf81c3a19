#include "clients/dc/DCConnection.h"

#include <algorithm>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Base32.h"
#include "Exception.h"
#include "Log.h"
#include "Poller.h"
#include "Random.h"
#include "Settings.h"
#include "Text.h"
#include "TimeVal.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCCommands.h"
#include "clients/dc/DCPeerMediator.h"

namespace {
constexpr int PeerPriority = 4;
// The features we speak; the list ends with a blank before the "|".
constexpr const char* SupportsCommand = "$Supports XmlBZList ADCGet TTHF |";
constexpr const char* FileList = "files.xml";
constexpr const char* FileListBz2 = "files.xml.bz2";
// "TTH/" in front of the Base32 hash of an $ADCGET identifier.
constexpr size_t TthPrefixLength = 4;
// The bytes of a Tiger hash.
constexpr size_t TigerRootSize = 24;
constexpr int64_t MicrosPerSecond = 1000000;
// A rate is taken from at least this much chunk data time: a shorter piece may have come
// in one burst out of buffers along the way and says little about the link.
constexpr int64_t RateInterval = MicrosPerSecond;
} // namespace

IParser::ParsedCommandBase* DCConnection::SwitchingParser::parse(const char* data, uint32_t length)
{
    return m_owner.m_rawMode ? m_owner.m_rawParser.parse(data, length) : m_owner.m_commandParser.parse(data, length);
}

DCConnection::DCConnection(bufferevent* bev, DCPeerMediator& mediator)
    : UploadConnection(bev), m_mediator(mediator), m_ownNumber(Random::next() % 32767)
{
    setParser(&m_parser);
    setHandler("Supports", Handler {});   // the peer's features are not kept
    handle("MyNick", &DCConnection::onMyNick);
    handle("Key", &DCConnection::onKey);
    handle("Lock", &DCConnection::onLock);
    handle("Direction", &DCConnection::onDirection);
    handle("ADCSND", &DCConnection::onADCSND);
    handle("ADCGET", &DCConnection::onADCGET);
    handle("Get", &DCConnection::onGet);
    handle("Send", &DCConnection::onSend);
    handle("Error", &DCConnection::onError);
    handle("MaxedOut", &DCConnection::onMaxedOut);
    handle("To:", &DCConnection::onTo);
    handle("PC", &DCConnection::onPortCheck);
    setPriority(PeerPriority);
    // Both ends open with nick and lock without waiting for the other.
    sendText(DCCommands::makeMyNickCommand(Text::fromUtf8(m_mediator.getNick(), DCCommands::HubCharset)) + DCCommands::makeLockCommand());
}

DCConnection::~DCConnection()
{
    // The download manager takes a chunk back before its connection goes.
    ASSERT(!m_chunk);
    *m_alive = false;
}

void DCConnection::sendText(const std::string& text)
{
    send(text.data(), static_cast<int>(text.size()));
}

timeval DCConnection::loopNow() const
{
    return getPoller() ? getPoller()->now() : Poller::getTime();
}

uint64_t DCConnection::getSpeed()
{
    return std::max(m_speedMeter.getSpeed(loopNow()), m_lastChunkSpeed);
}

uint64_t DCConnection::getRequestFloor() const
{
    return m_lastChunkSpeed != 0 ? m_lastChunkSpeed : 2 * m_lastChunkSize;
}

void DCConnection::measureChunk(uint64_t bytes, const timeval& now)
{
    m_lastChunkSize = bytes;
    m_measureBytes += bytes;
    m_measureMicros += std::max<int64_t>(timevalToMicros(now) - timevalToMicros(m_dataStart), 0);
    if (m_measureMicros < RateInterval)
        return;
    m_lastChunkSpeed = m_measureBytes * static_cast<uint64_t>(MicrosPerSecond) / static_cast<uint64_t>(m_measureMicros);
    m_measureBytes = 0;
    m_measureMicros = 0;
}

void DCConnection::onRead()
{
    m_lastActivity = loopNow();
    UploadConnection::onRead();
}

bool DCConnection::shouldHoldInput() const
{
    return getUpload() != nullptr || m_listPending || UploadConnection::shouldHoldInput();
}

void DCConnection::onConnected()
{
    setTimeout(m_handshakeTimeout);
}

void DCConnection::onTimeout()
{
    // A chunk in flight is given up only after the peer has been silent for the whole
    // time-out: data still coming (or a request just sent) moves the deadline on.
    if (m_role == Role::Downloading && m_chunk) {
        const timeval& limit = m_rawMode ? m_dataTimeout : m_requestTimeout;
        const int64_t left = timevalToMicros(limit) - (timevalToMicros(loopNow()) - timevalToMicros(m_lastActivity));
        if (left > 0) {
            setTimeout(timevalFromMicros(left));
            return;
        }
    }
    close(m_role == Role::None ? "Handshake timeout" : "Timeout");
}

// A source waits for our next request (its own time-outs cover a request in flight); an
// upload waits for the peer to read, which the stalled-output time-out covers; a peer
// that asked for our file list waits while it is built.
bool DCConnection::isWaitingForUs() const
{
    return m_role == Role::Downloading || getUpload() != nullptr || m_listPending;
}

// "$MyNick <nick>|": the peer's nick decides whether we want to download from it.
void DCConnection::onMyNick(DCParser::MyNickCommand* command)
{
    if (m_state != WaitingMyNick) {
        close("Not wait MyNick command");
        return;
    }
    // Sources are known by their UTF-8 nick; the wire carries the hub's code page.
    const std::string nick = Text::toUtf8(command->nick, DCCommands::HubCharset);
    auto* client = dynamic_cast<DCClient*>(getClient());
    if (client && client->countNick(nick) >= DCClient::MaxConnectionsPerNick) {
        close("Too many connections from one nick");
        return;
    }
    m_remoteNick = nick;
    m_ownDirection = m_mediator.isKnownSource(m_remoteNick) ? Download : Upload;
    if (client && !client->admitPeer(*this)) {
        close("No place for a peer that is no source");
        return;
    }
    m_state = WaitingLock;
}

// "$Lock <lock> Pk=<pk>|" is answered, in one write, with
// "$Supports XmlBZList ADCGet TTHF |$Direction <Download|Upload> <number>|$Key <key>|".
void DCConnection::onLock(DCParser::LockCommand* command)
{
    if (m_state != WaitingLock) {
        close("Not wait Lock command");
        return;
    }
    std::string answer = SupportsCommand;
    answer += "$Direction ";
    answer += m_ownDirection == Download ? "Download" : "Upload";
    answer += " " + std::to_string(m_ownNumber) + "|";
    answer += DCCommands::makeKeyCommand(command->lock);
    sendText(answer);
    m_state = WaitingDirection;
}

// "$Direction <Upload|Download> <number>|"
void DCConnection::onDirection(DCParser::DirectionCommand* command)
{
    if (m_state != WaitingDirection) {
        close("Not wait Direction command");
        return;
    }
    m_remoteDirection = command->direction == Upload ? Upload : Download;
    m_remoteNumber = command->number;
    m_state = WaitingKey;
}

// "$Key <key>|" ends the handshake; the key itself is not checked.
void DCConnection::onKey(DCParser::KeyCommand*)
{
    if (m_state != WaitingKey) {
        close("Not wait Key command");
        return;
    }
    // Roles are settled once: a repeated $Key changes nothing.
    if (m_role != Role::None || isClosed())
        return;
    settleRoles();
}

void DCConnection::settleRoles()
{
    if (m_ownDirection == Upload && m_remoteDirection == Download) {
        becomeUploader();
    } else if (m_ownDirection == Download && m_remoteDirection == Upload) {
        becomeDownloader();
    } else if (m_ownDirection == Download) {
        // Both want to download: the larger number downloads.
        const uint32_t remote = static_cast<uint32_t>(m_remoteNumber);
        if (m_ownNumber == remote)
            close("Both want to download but random numbers are equal");
        else if (m_ownNumber > remote)
            becomeDownloader();
        else
            becomeUploader();
    } else {
        close("Both want to upload");
    }
}

void DCConnection::becomeUploader()
{
    cancelTimeout();
    m_role = Role::Uploading;
    m_mediator.addUploadConnection(*this);
}

void DCConnection::becomeDownloader()
{
    cancelTimeout();   // a chunk request sets its own
    m_role = Role::Downloading;
    // It carries file data from here on.
    setPriority(Poller::PriorityBulk);
    m_mediator.addSourceConnection(*this);
}

// Sends "$ADCGET file TTH/<tth> <start> <length>|" for the bytes not yet written.
void DCConnection::requestChunk(DownloadChunk* chunk)
{
    ASSERT(chunk);
    m_chunk = chunk;
    ++m_requests;
    const DCPeerMediator::ChunkRequest request = m_mediator.describeChunk(chunk);
    sendText(DCCommands::makeADCGETCommand(request.tth, request.start, request.length));
    // The answer is a short head and then the data: acknowledge the head at once, or a
    // sender that uses Nagle's algorithm holds the data back until our delayed ACK.
    const int on = 1;
    setsockopt(getSocket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    m_lastActivity = loopNow();
    m_requestSent = m_lastActivity;
    setTimeout(m_requestTimeout);
}

void DCConnection::abortCurrentChunk()
{
    if (!m_chunk)
        return;
    DownloadChunk* chunk = m_chunk;
    m_mediator.abortChunk(chunk);
    m_chunk = nullptr;
}

// "$ADCSND file TTH/<tth> <start> <length>|": the data of the length follows raw.
void DCConnection::onADCSND(DCParser::ADCSNDCommand* command)
{
    const TTHValue tth(command->tth);
    if (!m_mediator.hasDownload(tth)) {
        abortCurrentChunk();
        close("Unknown ADCSND");
        return;
    }
    if (!m_chunk || !m_mediator.isChunkOf(m_chunk, tth)) {
        abortCurrentChunk();
        close("Wrong ADCSND");
        return;
    }
    // Bytes from another offset, or more or fewer than asked, would land in the wrong
    // place of the file or never complete the chunk.
    const DCPeerMediator::ChunkRequest asked = m_mediator.describeChunk(m_chunk);
    if (command->start != asked.start || command->length != asked.length) {
        abortCurrentChunk();
        close("ADCSND range differs from the request");
        return;
    }
    m_rawMode = true;
    m_dataStart = loopNow();
    m_roundTrip = std::max<int64_t>(timevalToMicros(m_dataStart) - timevalToMicros(m_requestSent), 0);
    m_dataLength = static_cast<uint64_t>(command->length);
    // However long the chunk takes: the time-out only waits for silence.
    setTimeout(m_dataTimeout);
}

void DCConnection::onCommand(IParser::ParsedCommandBase* command)
{
    onData(command);
}

void DCConnection::onData(IParser::ParsedCommandBase* command)
{
    if (!m_rawMode) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug, "Unknown command: " << Log::quote(command->data, command->consumed));
        return;
    }
    // Data after a close (the rest of the segment) goes nowhere.
    if (isClosed())
        return;
    ASSERT(m_chunk);
    const timeval now = loopNow();
    m_speedMeter.add(command->consumed, now);
    DownloadChunk* chunk = m_chunk;
    switch (m_mediator.writeChunk(chunk, command->data, command->consumed, now)) {
    case DCPeerMediator::ChunkWrite::Refused:
        m_rawMode = false;
        abortCurrentChunk();
        close("Wrong data");
        break;
    case DCPeerMediator::ChunkWrite::Complete: {
        const uint64_t requests = m_requests;
        // Measured before the completion, which may already send the next request.
        measureChunk(m_dataLength, now);
        m_rawMode = false;
        m_mediator.onChunkComplete(chunk);
        if (m_chunk == chunk)
            m_chunk = nullptr;
        // A request made from inside the completion keeps its own time-out.
        if (requests == m_requests)
            cancelTimeout();
        break;
    }
    case DCPeerMediator::ChunkWrite::Partial:
        break;
    }
}

// Only a connection whose handshake made it the uploading side serves; anything else
// would reach the upload manager with a connection it never registered.
bool DCConnection::maySendFiles(const char* request)
{
    if (m_role != Role::Uploading) {
        close(std::string("Not wait ") + request + " command");
        return false;
    }
    if (!m_mediator.isUploadEnabled()) {
        sendText(DCCommands::makeMaxedOutCommand());
        close("Upload functionality disabled");
        return false;
    }
    return true;
}

// "$ADCGET file <TTH/hash | files.xml | files.xml.bz2> <start> <length>|"
void DCConnection::onADCGET(DCParser::ADCGETCommand* command)
{
    m_requested = true;
    if (!maySendFiles("ADCGET"))
        return;
    // Other kinds ("list", ...) we do not serve; the peer goes on without them.
    if (command->type != 0) {
        if (command->kind == "tthl")
            serveTreeLeaves(command->identifier);
        else
            sendText(DCCommands::makeFileNotAvailableCommand());
        enableWrite();
        return;
    }
    // Requests wait while an upload runs (shouldHoldInput); one that gets here anyway
    // must not start a second upload on the connection.
    if (getUpload()) {
        close("ADCGET while uploading");
        return;
    }
    try {
        if (command->identifier == FileList || command->identifier == FileListBz2)
            serveFileList(command->identifier);
        else
            serveFile(*command);
    } catch (const Exception& e) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        close(e.getError());
    }
    enableWrite();
}

// The whole list from position 0, whatever part was asked for.
void DCConnection::serveFileList(const std::string& identifier)
{
    withFileList(identifier == FileListBz2, [this, identifier](const SharedBuffer& list) {
        if (!list || list->empty()) {
            sendText(DCCommands::makeFileNotAvailableCommand());
            return;
        }
        sendFileList("$ADCSND file " + identifier + " 0 " + std::to_string(list->size()) + "|", list, 0);
    });
}

bool DCConnection::sendFileList(const std::string& head, const SharedBuffer& list, size_t offset)
{
    auto* client = dynamic_cast<DCClient*>(getClient());
    std::function<void()> release = [] {};
    if (client)
        release = client->fileListSends().admit(list);
    if (!release) {
        static Log::Throttle throttle;
        LOG_THROTTLED(throttle, Log::Level::Debug,
                      "File list for " << m_remoteNick << " waits: " << client->fileListSends().heldBytes()
                                       << " list bytes in flight");
        sendText(DCCommands::makeMaxedOutCommand());
        return false;
    }
    if (!head.empty())
        sendText(head);
    if (!sendShared(list, offset, list->size() - offset, release)) {
        release();
        close("Write failed");
    }
    return true;
}

void DCConnection::withFileList(bool bz2, std::function<void(const SharedBuffer&)> answer)
{
    if (Settings::getInstance()->get(Settings::IntSetting::EnableSendFilelist) == 0) {
        answer(nullptr);
        return;
    }
    // A list not built yet is built off the loop; the peer's next requests wait for it.
    m_listPending = true;
    std::shared_ptr<bool> alive = m_alive;
    m_mediator.getFileList(bz2, [this, alive, answer = std::move(answer)](const SharedBuffer& list) {
        if (!*alive)
            return;   // the peer left meanwhile
        m_listPending = false;
        if (isClosed())
            return;
        ClientBase::CallbackScope scope(getClient());
        try {
            answer(list);
        } catch (const Exception& e) {
            sendText(DCCommands::makeFileNotAvailableCommand());
            close(e.getError());
        }
        enableWrite();
        resumeInput();
    });
}

// "$ADCGET tthl TTH/<hash> 0 -1|": peers fetch a level of the file's Tiger tree before
// the file. We keep no level below the root, and the root alone is a valid level (one
// node covering the whole file): the peer then checks the whole file against it.
void DCConnection::serveTreeLeaves(const std::string& identifier)
{
    const TTHValue tth(identifier.size() > TthPrefixLength ? identifier.substr(TthPrefixLength) : std::string());
    const std::string root = tth.isValid() ? Base32::decode(tth.toBase32()) : std::string();
    if (root.size() != TigerRootSize || !m_mediator.getSharedFileSize(tth)) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        return;
    }
    sendText("$ADCSND tthl TTH/" + tth.toBase32() + " 0 " + std::to_string(root.size()) + "|" + root);
}

void DCConnection::serveFile(const DCParser::ADCGETCommand& command)
{
    const std::string& identifier = command.identifier;
    const TTHValue tth(identifier.size() > TthPrefixLength ? identifier.substr(TthPrefixLength) : std::string());
    const std::optional<int64_t> size = m_mediator.getSharedFileSize(tth);
    if (!size) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        return;
    }
    if (*size == 0) {
        sendText(DCCommands::makeADCSNDCommand(tth, 0, 0));
        return;
    }
    _VirtualFileHandle* handle = m_mediator.openSharedFile(tth);
    if (!handle) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        return;
    }
    const int64_t start = command.start;
    const int64_t length = command.length <= 0 ? *size : command.length;
    std::string refusal;
    if (start < 0 || start >= *size)
        refusal = "Incorrect start position for get file";
    else if (length > *size - start)
        refusal = "Incorrect chunk size";
    if (!refusal.empty()) {
        m_mediator.closeHandle(handle);
        close(DCCommands::makeErrorCommand(refusal));
        return;
    }
    // Every slot busy: no answer, the peer runs into its own time-out.
    if (!m_mediator.startUpload(*this, handle, start, length)) {
        m_mediator.closeHandle(handle);
        return;
    }
    sendText(DCCommands::makeADCSNDCommand(tth, start, length));
    // The first data goes out with the head, in one write.
    sendUploadData();
}

// "$Get <name>$<start from 1>|": older clients (microdc2) ask this way, for the list or
// for a file by its path in the list ("films\clip.avi"). We announce the length from
// the start with $FileLength; the bytes follow the peer's $Send.
void DCConnection::onGet(DCParser::GetCommand* command)
{
    m_requested = true;
    if (!maySendFiles("Get"))
        return;
    if (getUpload()) {
        close("Get while uploading");
        return;
    }
    m_pendingList.reset();
    m_pendingFile.reset();
    const std::string& argument = command->argument;
    const size_t dollar = argument.rfind('$');
    const std::string name = argument.substr(0, dollar);
    const int64_t start = dollar == std::string::npos ? 1 : std::atoll(argument.c_str() + dollar + 1);
    if (name != FileList && name != FileListBz2) {
        try {
            announceFile(name, start);
        } catch (const Exception& e) {
            sendText(DCCommands::makeFileNotAvailableCommand());
            close(e.getError());
        }
        enableWrite();
        return;
    }
    auto answer = [this, start](const SharedBuffer& list) {
        if (!list || list->empty() || start < 1 || static_cast<uint64_t>(start) > list->size()) {
            sendText(DCCommands::makeFileNotAvailableCommand());
        } else {
            m_pendingList = list;
            m_pendingOffset = static_cast<size_t>(start - 1);
            sendText("$FileLength " + std::to_string(list->size() - m_pendingOffset) + "|");
        }
    };
    withFileList(name == FileListBz2, answer);
    enableWrite();
}

void DCConnection::announceFile(const std::string& wireName, int64_t start)
{
    std::string treePath = Text::toUtf8(wireName, DCCommands::HubCharset);
    std::replace(treePath.begin(), treePath.end(), '\\', '/');
    const std::optional<TTHValue> tth = m_mediator.findSharedFile(treePath);
    const std::optional<int64_t> size = tth ? m_mediator.getSharedFileSize(*tth) : std::nullopt;
    // Positions count from 1; the one past the end asks for nothing.
    if (!size || start < 1 || start - 1 > *size) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        return;
    }
    m_pendingFile = PendingFile {*tth, start - 1, *size - (start - 1)};
    sendText("$FileLength " + std::to_string(m_pendingFile->length) + "|");
}

// The file a $Get announced, through the upload slots like $ADCGET; without a free slot
// the peer hears $MaxedOut, as $Get clients expect.
void DCConnection::sendAnnouncedFile()
{
    const PendingFile file = *m_pendingFile;
    m_pendingFile.reset();
    if (file.length == 0)
        return;
    _VirtualFileHandle* handle = m_mediator.openSharedFile(file.tth);
    if (!handle) {
        sendText(DCCommands::makeFileNotAvailableCommand());
        return;
    }
    if (!m_mediator.startUpload(*this, handle, file.start, file.length)) {
        m_mediator.closeHandle(handle);
        sendText(DCCommands::makeMaxedOutCommand());
        return;
    }
    sendUploadData();
}

void DCConnection::onSend(DCParser::SendCommand*)
{
    if (m_pendingFile) {
        try {
            sendAnnouncedFile();
        } catch (const Exception& e) {
            sendText(DCCommands::makeFileNotAvailableCommand());
            close(e.getError());
        }
        enableWrite();
        return;
    }
    if (!m_pendingList) {
        close("Not wait Send command");
        return;
    }
    // Without room the list stays announced: the peer may send $Send again later.
    if (sendFileList(std::string(), m_pendingList, m_pendingOffset))
        m_pendingList.reset();
    enableWrite();
}

void DCConnection::onError(DCParser::ErrorCommand* command)
{
    close(command->text);
}

void DCConnection::onMaxedOut(DCParser::MaxedOutCommand*)
{
    close("MaxedOut");
}

// A private message ends the connection; the whole command is the reason.
void DCConnection::onTo(DCParser::ToCommand* command)
{
    close(std::string(command->data, command->consumed));
}

// "$PC <36-byte token>": the port checker reached our listener. The connection stays.
void DCConnection::onPortCheck(DCParser::PortCheckerCommand* command)
{
    std::string token = command->token;
    if (token.empty()) {
        LOG_ERROR("PortChecker error httpResponse: " << Log::quote(command->data, command->consumed));
        token = "empty";
    }
    m_mediator.onPortCheck(token);
}
