#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/time.h>

#include "SharedBuffer.h"
#include "TTHValue.h"

class DCConnection;
class DownloadChunk;
class _VirtualFileHandle;

// What a peer connection asks of the rest of the engine: the hub nick, the download side
// (DownloadManager and its chunks), the upload side (UploadManager) and the share
// (ShareManager). DCClient hands its connections the engine's own (DCEngineMediator);
// tests hand fakes. Engine loop only.
class DCPeerMediator
{
public:
    // The part of a chunk still missing: its download's TTH, the offset and byte count.
    struct ChunkRequest
    {
        TTHValue tth;
        int64_t start = 0;
        int64_t length = 0;
    };
    enum class ChunkWrite { Refused, Partial, Complete };

    virtual ~DCPeerMediator() = default;

    // The nick we use on the hub (HubClient::getNick).
    virtual std::string getNick() = 0;

    // The nick is a source of a queued download (DownloadManager::isKnownSource).
    virtual bool isKnownSource(const std::string& nick) = 0;
    // A connection of that nick is registered (DownloadManager::isOnlineSource).
    virtual bool isOnlineSource(const std::string& nick) = 0;
    virtual void addSourceConnection(DCConnection& connection) = 0;
    // Takes back the connection's chunk in flight.
    virtual void removeSourceConnection(DCConnection& connection) = 0;
    // A queued download of that TTH exists (DownloadManager::findDownload).
    virtual bool hasDownload(const TTHValue& tth) = 0;
    virtual bool isChunkOf(DownloadChunk* chunk, const TTHValue& tth) = 0;
    virtual ChunkRequest describeChunk(DownloadChunk* chunk) = 0;
    // DownloadChunk::write, and whether the chunk is full afterwards.
    virtual ChunkWrite writeChunk(DownloadChunk* chunk, const char* data, size_t length, const timeval& now) = 0;
    // Both clear the connection's current chunk (DCConnection::setCurrentChunk).
    virtual void abortChunk(DownloadChunk* chunk) = 0;
    virtual void onChunkComplete(DownloadChunk* chunk) = 0;

    // The enabled flag of UploadManager.
    virtual bool isUploadEnabled() = 0;
    // UploadManager::addConnection: the connection serves $ADCGET from now on.
    virtual void addUploadConnection(DCConnection& connection) = 0;
    // files.xml, or files.xml.bz2 with bz2, to `ready` on the engine loop (null or empty
    // when there is none): at once when the list is at hand, else once it has been built
    // elsewhere. Every connection gets the same buffer.
    using FileListReady = std::function<void(const SharedBuffer& list)>;
    virtual void getFileList(bool bz2, FileListReady ready) = 0;
    // The TTH of the shared file at a tree path ("films/clip.avi", UTF-8); none when no
    // hashed file is there.
    virtual std::optional<TTHValue> findSharedFile(const std::string& treePath) = 0;
    // The size of the shared file with that TTH; none when it is not shared.
    virtual std::optional<int64_t> getSharedFileSize(const TTHValue& tth) = 0;
    // A read handle of the shared file, or none.
    virtual _VirtualFileHandle* openSharedFile(const TTHValue& tth) = 0;
    virtual void closeHandle(_VirtualFileHandle* handle) = 0;
    // UploadManager::startUpload, not slot-free. False when every slot is busy; the
    // handle then stays with the caller.
    virtual bool startUpload(DCConnection& connection, _VirtualFileHandle* handle, int64_t start, int64_t length) = 0;

    // The port checker's answer to its TCP probe (PortChecker::onTcpProbe).
    virtual void onPortCheck(const std::string& token) = 0;
};
