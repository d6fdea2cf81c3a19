// The /play stream of HTTPConnection: a slot-free upload on the connection itself.

#include "clients/http/HTTPConnection.h"

#include "Log.h"
#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "downloads/Download.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "share/ShareManager.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFile.h"   // VirtualFileManager.h needs the complete type
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

namespace
{
void setUnsatisfiable(HTTPRequest* request)
{
    request->status.set(HTTPStatusCode::RangeNotSatisfiable);
    request->contentLength = 0;
    request->total = 0;
}
} // namespace

// "/play?xt=&dn=&xl=[&nodisk=]" with an optional "Range: bytes=": the file's bytes as
// "application/octet-stream", 200 for the whole file, 206 with Content-Range for a part;
// HEAD gives the head alone ("video/x-msvideo", the size). 400 for a bad magnet, 416 for
// a range outside the file, 404 when no source can be found. The connection closes after.
void HTTPConnection::onPlay(Command* command, HTTPRequest* request)
{
    request->keepAlive = false;
    request->contentType = "video/x-msvideo";
    TTHValue tth;
    std::string name;
    int64_t size = 0;
    if (!parseMagnet(*command, tth, name, size)) {
        request->status.set(HTTPStatusCode::BadRequest);
        return;
    }
    if (size == 0) {
        request->status.set(HTTPStatusCode::OK);
        return;
    }
    const bool memoryOnly = findParam(*command, "nodisk") != nullptr;
    DownloadManager* downloads = DownloadManager::getInstance();
    // A new download on disk: a same-named file may be it, hashed off the loop first.
    const auto bytes = static_cast<uint64_t>(size);
    if (memoryOnly || downloads->findDownload(tth) || downloads->findCompletedDownload(tth) ||
        ShareManager::getInstance()->getFileSize(tth) >= 0) {
        startStream(*command, request, tth, name, bytes, memoryOnly);
        return;
    }
    auto kept = std::make_shared<Command>(*command);
    afterSameNameCheck(request, tth, name, bytes, [this, kept, request, tth, name, bytes] {
        startStream(*kept, request, tth, name, bytes, false);
    });
}

void HTTPConnection::startStream(const Command& command, HTTPRequest* request, const TTHValue& tth,
                                 const std::string& name, uint64_t bytes, bool memoryOnly)
{
    const auto size = static_cast<int64_t>(bytes);
    const bool headOnly = command.method == "HEAD";
    if (headOnly) {
        request->status.set(HTTPStatusCode::OK);
        request->contentLength = static_cast<uint64_t>(size);
        request->total = static_cast<uint64_t>(size);
        request->headOnly = true;
    }
    std::optional<ByteRange> range =
        HTTPRequest::resolveRange(command.rangeStart, command.rangeEnd, static_cast<uint64_t>(size));
    if (!range) {
        setUnsatisfiable(request);
        return;
    }

    VirtualFileManager* files = VirtualFileManager::getInstance();
    bool newDownload = false;
    _VirtualFileHandle* handle =
        openStreamSource(tth, static_cast<uint64_t>(size), name, memoryOnly, newDownload);
    if (handle && handle->getSize() != static_cast<uint64_t>(size)) {
        // The file on disk is the truth: a wrong "xl" would otherwise promise bytes that
        // never come, and the stream would hang.
        range = HTTPRequest::resolveRange(command.rangeStart, command.rangeEnd, handle->getSize());
        if (headOnly) {
            request->contentLength = handle->getSize();
            request->total = handle->getSize();
        }
        if (!range) {
            files->closeHandle(handle);
            setUnsatisfiable(request);
            return;
        }
    }
    if (headOnly) {
        if (handle)
            files->closeHandle(handle);
        return;
    }
    if (!handle) {
        // No source and no download could be made: nothing will ever fill this answer, so
        // say so instead of holding the player until it gives up.
        request->status.set(HTTPStatusCode::NotFound);
        return;
    }
    if (getUpload()) {
        // A second /play on a connection that streams already: the first answer closes
        // the connection, so this one could never be sent.
        files->closeHandle(handle);
        request->status.set(HTTPStatusCode::Conflict);
        return;
    }
    UploadManager* uploads = UploadManager::getInstance();
    if (!uploads->hasConnection(this))
        uploads->addConnection(this);
    uploads->startUpload(this, handle, range->start, range->length, true);
    if (newDownload)
        setTimeout(static_cast<time_t>(Settings::getInstance()->get(Settings::IntSetting::SearchTimeout)));
    // The status stays undecided: onWrite writes the head once data can come.
}

_VirtualFileHandle* HTTPConnection::openStreamSource(const TTHValue& tth, uint64_t size, const std::string& name,
                                                     bool memoryOnly, bool& newDownload)
{
    newDownload = false;
    VirtualFileManager* files = VirtualFileManager::getInstance();
    if (_VirtualFileHandle* shared = ShareManager::getInstance()->openSharedFile(tth))
        return shared;
    DownloadManager* downloads = DownloadManager::getInstance();
    if (Download* queued = downloads->findDownload(tth)) {
        downloads->setDownloadPriority(tth, Download::High);
        return files->duplicateHandle(queued->getHandle());
    }
    const auto openCompleted = [&]() -> _VirtualFileHandle* {
        const DownloadInfo* done = downloads->findCompletedDownload(tth);
        if (!done)
            return nullptr;
        if (!completedFileExists(*done)) {
            downloads->removeCompletedDownload(tth);
            return nullptr;
        }
        Path path = done->getFolder();
        path.appendFile(done->getName());
        return files->openFile(tth, done->getSize(), path, true);
    };
    if (_VirtualFileHandle* completed = openCompleted())
        return completed;
    Download* added = downloads->addDownloadInDownloadDirectory(tth, size, name, Download::High, memoryOnly);
    if (!added) {
        // The download folder held the file already: the manager listed it as completed.
        return openCompleted();
    }
    sendDownloadAddEvent(tth);
    newDownload = true;
    return files->duplicateHandle(added->getHandle());
}

bool HTTPConnection::isStreamReady() const
{
    const Upload* upload = getUpload();
    if (!upload)
        return false;
    const _VirtualFileHandle* handle = upload->getHandle();
    return handle->isComplete() || DownloadManager::getInstance()->getSourceCount(handle->getTTH()) > 0;
}

void HTTPConnection::prepareStream(HTTPRequest* request, const Upload& upload)
{
    request->contentType = "application/octet-stream";
    request->contentLength = upload.getLength();
    request->total = upload.getFileSize();
    if (upload.getStart() == 0 && upload.getLength() == request->total) {
        request->status.set(HTTPStatusCode::OK);
        return;
    }
    request->status.set(HTTPStatusCode::PartialContent);
    request->rangeStart = upload.getStart();
    request->rangeEnd = upload.getStart() + upload.getLength() - 1;
}
