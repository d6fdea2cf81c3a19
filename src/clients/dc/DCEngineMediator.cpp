/*
 * Answers a DC peer connection's questions by passing each one to an engine singleton: the nick
 * and port probes go to clients looked up by name in the client manager, sources and chunks to the
 * download manager, uploads to the upload manager, and file lookups to the share manager. No
 * method keeps state of its own. Beyond forwarding, the methods turn an empty nick or a missing
 * client into a plain "no" and change the share's sentinel results (an invalid TTH, a negative
 * size, a null upload) into optionals and booleans.
 */
#include "clients/dc/DCEngineMediator.h"

#include "Log.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

// Gives an empty nick when there is no hub client.
std::string DCEngineMediator::getNick()
{
    auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    // A peer connection can still open while a stop has removed the hub client.
    return hub ? hub->getNick() : std::string();
}

// An empty nick is never a source, and the manager is not asked about it.
bool DCEngineMediator::isKnownSource(const std::string& nick)
{
    return !nick.empty() && DownloadManager::getInstance()->isKnownSource(nick);
}

bool DCEngineMediator::isOnlineSource(const std::string& nick)
{
    return !nick.empty() && DownloadManager::getInstance()->isOnlineSource(nick);
}

// A connection whose peer has not named itself is not registered as a source.
void DCEngineMediator::addSourceConnection(DCConnection& connection)
{
    if (connection.getRemoteNick().empty())
        return;
    DownloadManager::getInstance()->addSourceConnection(&connection);
}

void DCEngineMediator::removeSourceConnection(DCConnection& connection)
{
    // Without a manager no connection was ever registered.
    if (DownloadManager* downloads = DownloadManager::peekInstance())
        downloads->removeSourceConnection(&connection);
}

bool DCEngineMediator::hasDownload(const TTHValue& tth)
{
    return DownloadManager::getInstance()->findDownload(tth) != nullptr;
}

// The chunk must not be null; it matches when its download has the same TTH.
bool DCEngineMediator::isChunkOf(DownloadChunk* chunk, const TTHValue& tth)
{
    return chunk->getDownload()->getTTH() == tth;
}

DCPeerMediator::ChunkRequest DCEngineMediator::describeChunk(DownloadChunk* chunk)
{
    // Asks only for what the chunk still lacks. For example, a chunk at offset 1000 of size 500
    // with 200 bytes filled gives start 1200 and length 300.
    ChunkRequest request;
    request.tth = chunk->getDownload()->getTTH();
    request.start = static_cast<int64_t>(chunk->getOffset() + chunk->getFill());
    request.length = static_cast<int64_t>(chunk->getSize() - chunk->getFill());
    return request;
}

DCPeerMediator::ChunkWrite DCEngineMediator::writeChunk(DownloadChunk* chunk, const char* data, size_t length,
                                                        const timeval& now)
{
    // A refused write is reported as such; otherwise Complete means the write filled the chunk,
    // and Partial means room is left.
    if (!chunk->write(data, length, now))
        return ChunkWrite::Refused;
    return chunk->isFull() ? ChunkWrite::Complete : ChunkWrite::Partial;
}

void DCEngineMediator::abortChunk(DownloadChunk* chunk)
{
    // Clears the connection's current chunk too.
    DownloadManager::getInstance()->abortChunk(chunk);
}

void DCEngineMediator::onChunkComplete(DownloadChunk* chunk)
{
    // Clears the connection's current chunk too.
    DownloadManager::getInstance()->onChunkComplete(chunk);
}

bool DCEngineMediator::isUploadEnabled()
{
    return UploadManager::getInstance()->isEnabled();
}

void DCEngineMediator::addUploadConnection(DCConnection& connection)
{
    UploadManager::getInstance()->addConnection(&connection);
}

void DCEngineMediator::getFileList(bool bz2, FileListReady ready)
{
    ShareManager::getInstance()->requestFileList(bz2, std::move(ready));
}

std::optional<TTHValue> DCEngineMediator::findSharedFile(const std::string& treePath)
{
    const TTHValue tth = ShareManager::getInstance()->findTTHByTreePath(treePath);
    // An invalid TTH means the tree path names no shared file.
    return tth.isValid() ? std::optional<TTHValue>(tth) : std::nullopt;
}

std::optional<int64_t> DCEngineMediator::getSharedFileSize(const TTHValue& tth)
{
    const int64_t size = ShareManager::getInstance()->getFileSize(tth);
    // A negative size means the TTH is not shared; an empty file still gives 0.
    return size < 0 ? std::nullopt : std::optional<int64_t>(size);
}

_VirtualFileHandle* DCEngineMediator::openSharedFile(const TTHValue& tth)
{
    return ShareManager::getInstance()->openSharedFile(tth);
}

void DCEngineMediator::closeHandle(_VirtualFileHandle* handle)
{
    VirtualFileManager::getInstance()->closeHandle(handle);
}

bool DCEngineMediator::startUpload(DCConnection& connection, _VirtualFileHandle* handle, int64_t start,
                                   int64_t length)
{
    // Success means the upload manager returned an upload.
    return UploadManager::getInstance()->startUpload(&connection, handle, static_cast<uint64_t>(start),
                                                     static_cast<uint64_t>(length), false) != nullptr;
}

void DCEngineMediator::onPortCheck(const std::string& token)
{
    // Any peer can send a $PC, also while the engine stops and the checker has gone.
    auto* checker = dynamic_cast<PortChecker*>(ClientManager::getInstance()->getClient("PortChecker"));
    if (!checker) {
        LOG_DEBUG("TCP probe " << Log::quote(token) << " without a port checker");
        return;
    }
    checker->onTcpProbe(token);
}
