#include "clients/dc/DCEngineMediator.h"

#include "Log.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "netcore/ClientManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

std::string DCEngineMediator::getNick()
{
    auto* hub = dynamic_cast<HubClient*>(ClientManager::getInstance()->getClient("HubClient"));
    ASSERT(hub);
    return hub->getNick();
}

// Until the download manager exists no nick is a source, so this side never asks to
// download and never holds a chunk.
bool DCEngineMediator::isKnownSource(const std::string&)
{
    // TODO(DownloadManager): DownloadManager::isKnownSource(nick).
    return false;
}

bool DCEngineMediator::isOnlineSource(const std::string&)
{
    // TODO(DownloadManager): DownloadManager::isOnlineSource(nick).
    return false;
}

void DCEngineMediator::addSourceConnection(DCConnection& connection)
{
    // TODO(DownloadManager): DownloadManager::addSourceConnection(&connection).
    LOG_DEBUG("No download manager for the source connection of " << connection.getRemoteNick());
}

void DCEngineMediator::removeSourceConnection(DCConnection&)
{
    // TODO(DownloadManager): DownloadManager::removeSourceConnection(&connection).
}

bool DCEngineMediator::hasDownload(const TTHValue&)
{
    // TODO(DownloadManager): DownloadManager::findDownload(tth) != nullptr.
    return false;
}

bool DCEngineMediator::isChunkOf(DownloadChunk*, const TTHValue&)
{
    // TODO(DownloadManager, DownloadChunk): the chunk's download has that TTH.
    return false;
}

DCPeerMediator::ChunkRequest DCEngineMediator::describeChunk(DownloadChunk*)
{
    // TODO(DownloadChunk): the download's TTH, chunk start + written, size - written.
    return {};
}

DCPeerMediator::ChunkWrite DCEngineMediator::writeChunk(DownloadChunk*, const char*, size_t, const timeval&)
{
    // TODO(DownloadChunk): DownloadChunk::write(data, length, now), Complete once the
    // written bytes equal the chunk's size.
    return ChunkWrite::Refused;
}

void DCEngineMediator::abortChunk(DownloadChunk*)
{
    // TODO(DownloadManager): DownloadManager::abortChunk(chunk).
}

void DCEngineMediator::onChunkComplete(DownloadChunk*)
{
    // TODO(DownloadManager): DownloadManager::onChunkComplete(chunk).
}

bool DCEngineMediator::isUploadEnabled()
{
    return UploadManager::getInstance()->isEnabled();
}

void DCEngineMediator::addUploadConnection(DCConnection& connection)
{
    UploadManager::getInstance()->addConnection(&connection);
}

std::string DCEngineMediator::getFileList(bool bz2)
{
    ShareManager* share = ShareManager::getInstance();
    return bz2 ? share->getFileListBz2() : share->getFileList();
}

std::optional<int64_t> DCEngineMediator::getSharedFileSize(const TTHValue& tth)
{
    const int64_t size = ShareManager::getInstance()->getFileSize(tth);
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
    return UploadManager::getInstance()->startUpload(&connection, handle, static_cast<uint64_t>(start),
                                                     static_cast<uint64_t>(length), false) != nullptr;
}

void DCEngineMediator::onPortCheck(const std::string& token)
{
    auto* checker = dynamic_cast<PortChecker*>(ClientManager::getInstance()->getClient("PortChecker"));
    ASSERT(checker);
    checker->onTcpProbe(token);
}
