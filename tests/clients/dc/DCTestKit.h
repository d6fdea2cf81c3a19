/*
 * Test doubles for the things around a peer connection. RecordingClient logs the remote nick and
 * close reason of each connection it frees while that connection is still registered.
 * FakePeerMediator stands in for the download, upload and share sides of the engine and adds each
 * call to events as a short text, which happened() searches. Tests set its public fields (sources,
 * downloads, nextChunk, shared, sharedPaths, slotsBusy, shareThrows, listsLater) before driving a
 * connection, then read the recorded state. Chunks pass through the connection as opaque
 * DownloadChunk pointers that are really FakeChunk objects.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Exception.h"
#include "LoopPump.h"
#include "Poller.h"
#include "Socket.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DCPeerMediator.h"

// Keeps the close reason of every connection it frees: "<remote nick>: <reason>".
class RecordingClient : public DCClient
{
public:
    void closeConnection(Socket* socket) override
    {
        // Only DCConnection sockets are recorded; for any other socket the cast gives null and the
        // socket goes straight to the base.
        auto* connection = dynamic_cast<DCConnection*>(socket);
        // Records only a connection the client still holds under its own socket, so a socket it no
        // longer maps to that connection adds no entry.
        if (connection && getConnection(connection->getSocket()) == connection)
            closed.push_back(connection->getRemoteNick() + ": " + connection->getCloseReason());
        // Recording comes before the base call, which may free the connection, so its nick and
        // reason are read while still valid.
        DCClient::closeConnection(socket);
    }

    std::vector<std::string> closed;
};

// A chunk of a download as the fake download side keeps it.
struct FakeChunk
{
    std::string tth;
    int64_t start = 0;
    int64_t size = 0;
    std::string written;
    bool refuse = false;   // the next write is refused
};

// The connection only carries chunk pointers around; the fake hands its own type through.
inline DownloadChunk* asChunk(FakeChunk* chunk) { return reinterpret_cast<DownloadChunk*>(chunk); }
// The two casts undo each other: the pointer a test passes to requestChunk comes back unchanged in
// every mediator callback.
inline FakeChunk* fromChunk(DownloadChunk* chunk) { return reinterpret_cast<FakeChunk*>(chunk); }

// The rest of the engine as a peer connection sees it, with every call recorded.
class FakePeerMediator : public DCPeerMediator
{
public:
    struct StartedUpload
    {
        int64_t start;
        int64_t length;
    };

    std::string getNick() override { return nick; }

    bool isKnownSource(const std::string& remote) override { return sources.count(remote) != 0; }
    bool isOnlineSource(const std::string& remote) override
    {
        // Online means being the one source connection this fake tracks; a later registration
        // replaces the earlier one.
        return sourceConnection && sourceConnection->getRemoteNick() == remote;
    }
    void addSourceConnection(DCConnection& connection) override
    {
        events.push_back("source " + connection.getRemoteNick());
        sourceConnection = &connection;
        // The chunk is requested during registration itself. nextChunk stays set, so a later
        // source connection asks for the same chunk.
        if (nextChunk)
            connection.requestChunk(asChunk(nextChunk));
    }
    void removeSourceConnection(DCConnection& connection) override
    {
        events.push_back("remove " + connection.getRemoteNick());
        // A connection removed while it holds a chunk aborts it, so "abort" follows "remove" in
        // events.
        if (connection.getCurrentChunk())
            abortChunk(connection.getCurrentChunk());
        sourceConnection = nullptr;
    }
    bool hasDownload(const TTHValue& tth) override { return downloads.count(tth.toBase32()) != 0; }
    bool isChunkOf(DownloadChunk* chunk, const TTHValue& tth) override { return fromChunk(chunk)->tth == tth.toBase32(); }
    ChunkRequest describeChunk(DownloadChunk* chunk) override
    {
        const FakeChunk* c = fromChunk(chunk);
        const auto written = static_cast<int64_t>(c->written.size());
        // The request resumes after what is written: start 100, size 50 with 20 bytes written asks
        // for offset 120, length 30.
        return {TTHValue(c->tth), c->start + written, c->size - written};
    }
    ChunkWrite writeChunk(DownloadChunk* chunk, const char* data, size_t length, const timeval&) override
    {
        FakeChunk* c = fromChunk(chunk);
        // A write that would pass the chunk's size is refused whole, with nothing appended: 45 of
        // 50 written plus 10 more is refused.
        if (c->refuse || static_cast<int64_t>(c->written.size() + length) > c->size)
            return ChunkWrite::Refused;
        c->written.append(data, length);
        // Complete only when exactly size bytes are held; calling onChunkComplete is left to the
        // connection.
        return static_cast<int64_t>(c->written.size()) == c->size ? ChunkWrite::Complete : ChunkWrite::Partial;
    }
    void abortChunk(DownloadChunk* chunk) override
    {
        events.push_back("abort");
        detach(chunk);
    }
    void onChunkComplete(DownloadChunk* chunk) override
    {
        events.push_back("complete");
        detach(chunk);
    }

    bool isUploadEnabled() override { return uploadEnabled; }
    void addUploadConnection(DCConnection& connection) override
    {
        events.push_back("upload " + connection.getRemoteNick());
        uploadConnection = &connection;
    }
    void getFileList(bool bz2, FileListReady ready) override
    {
        if (shareThrows)
            throw Exception("share broke");
        // One buffer per text, as the share keeps it: every connection gets the same one.
        std::string& text = bz2 ? fileListBz2 : fileList;
        SharedBuffer& kept = bz2 ? m_keptBz2 : m_kept;
        // A new buffer is made only when the text changed, so calls with unchanged text return the
        // same shared object.
        if (!kept || *kept != text)
            kept = std::make_shared<const std::string>(text);
        // With listsLater the callback is queued with its buffer, and the list arrives only when
        // the test runs pendingLists.
        if (listsLater)
            pendingLists.emplace_back(std::move(ready), kept);
        else
            ready(kept);
    }
    std::optional<TTHValue> findSharedFile(const std::string& treePath) override
    {
        auto it = sharedPaths.find(treePath);
        return it == sharedPaths.end() ? std::nullopt : std::optional<TTHValue>(TTHValue(it->second));
    }
    std::optional<int64_t> getSharedFileSize(const TTHValue& tth) override
    {
        if (shareThrows)
            throw Exception("share broke");
        auto it = shared.find(tth.toBase32());
        return it == shared.end() ? std::nullopt : std::optional<int64_t>(it->second);
    }
    _VirtualFileHandle* openSharedFile(const TTHValue&) override
    {
        ++openHandles;
        // The handle is just the counter's address and is never read through.
        return reinterpret_cast<_VirtualFileHandle*>(&openHandles);
    }
    void closeHandle(_VirtualFileHandle*) override { --openHandles; }
    bool startUpload(DCConnection&, _VirtualFileHandle*, int64_t start, int64_t length) override
    {
        // When refused, the handle stays counted as open, so the caller still has to close it.
        if (slotsBusy)
            return false;
        uploads.push_back({start, length});
        --openHandles;   // the upload owns the handle now
        return true;
    }

    void onPortCheck(const std::string& token) override { probes.push_back(token); }

    bool happened(const std::string& event) const
    {
        for (const std::string& e : events) {
            if (e == event)
                return true;
        }
        return false;
    }

    std::string nick = "alice";
    std::set<std::string> sources;
    std::set<std::string> downloads;
    FakeChunk* nextChunk = nullptr;   // requested as soon as a source connection registers
    std::vector<std::string> events;
    DCConnection* sourceConnection = nullptr;
    DCConnection* uploadConnection = nullptr;
    bool uploadEnabled = true;
    std::string fileList;
    std::string fileListBz2;
    // Lists are handed over only when the test runs pendingLists (a share thread at work).
    bool listsLater = false;
    std::vector<std::pair<FileListReady, SharedBuffer>> pendingLists;
    std::map<std::string, int64_t> shared;
    // Tree path -> TTH text, for $Get by name.
    std::map<std::string, std::string> sharedPaths;
    bool slotsBusy = false;
    bool shareThrows = false;
    int openHandles = 0;
    std::vector<StartedUpload> uploads;
    std::vector<std::string> probes;

private:
    SharedBuffer m_kept;
    SharedBuffer m_keptBz2;
    // As the download manager does: the connection lets go of the chunk.
    void detach(DownloadChunk* chunk)
    {
        // Only the tracked source connection's chunk is cleared; a chunk held elsewhere is left as
        // it is.
        if (sourceConnection && sourceConnection->getCurrentChunk() == chunk)
            sourceConnection->setCurrentChunk(nullptr);
    }
};
