/*
 * Declares the engine-side mediator that a DCConnection calls for its own nick, its download
 * sources and chunks, its uploads, its share lookups and port probes. Every method overrides the
 * DCPeerMediator interface, and the class adds no fields.
 */
#pragma once

#include "clients/dc/DCPeerMediator.h"

// The engine's answers to a peer connection: the nick from the "HubClient" client, the
// download manager, the upload manager, the share and the "PortChecker" client.
class DCEngineMediator : public DCPeerMediator
{
public:
    std::string getNick() override;

    bool isKnownSource(const std::string& nick) override;
    bool isOnlineSource(const std::string& nick) override;
    void addSourceConnection(DCConnection& connection) override;
    void removeSourceConnection(DCConnection& connection) override;
    bool hasDownload(const TTHValue& tth) override;
    bool isChunkOf(DownloadChunk* chunk, const TTHValue& tth) override;
    ChunkRequest describeChunk(DownloadChunk* chunk) override;
    // Hands bytes to the chunk together with the receive time; the answer says whether the chunk
    // refused them, still has room, or is now full.
    ChunkWrite writeChunk(DownloadChunk* chunk, const char* data, size_t length, const timeval& now) override;
    void abortChunk(DownloadChunk* chunk) override;
    void onChunkComplete(DownloadChunk* chunk) override;

    bool isUploadEnabled() override;
    void addUploadConnection(DCConnection& connection) override;
    void getFileList(bool bz2, FileListReady ready) override;
    std::optional<TTHValue> findSharedFile(const std::string& treePath) override;
    std::optional<int64_t> getSharedFileSize(const TTHValue& tth) override;
    _VirtualFileHandle* openSharedFile(const TTHValue& tth) override;
    void closeHandle(_VirtualFileHandle* handle) override;
    bool startUpload(DCConnection& connection, _VirtualFileHandle* handle, int64_t start, int64_t length) override;

    void onPortCheck(const std::string& token) override;
};
