#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/time.h>

#include "CList.h"
#include "Singleton.h"
#include "Speaker.h"
#include "SpeedMeter.h"
#include "uploads/UploadManagerListener.h"

class Poller;
class Upload;
class UploadConnection;
class _VirtualFileHandle;

// The registry of upload connections and running uploads: upload slots, the upload
// speed limit, statistics, the /uploads answer. Engine loop only; nothing locks.
class UploadManager : public Singleton<UploadManager>, public Speaker<UploadManagerListener>
{
public:
    // The loop's current time; replaced in tests.
    using Clock = std::function<timeval()>;

    ~UploadManager() override;

    // The engine start step: the loop whose clock the limiter and meters read. The
    // limiter mark starts at the loop's current second.
    void setPoller(Poller* poller);
    Poller* getPoller() const { return m_poller; }
    void setClock(Clock clock);

    bool isEnabled() const { return m_enabled; }
    // Turning uploads off closes every registered connection.
    void setEnabled(bool enabled);

    void addConnection(UploadConnection* connection);
    bool hasConnection(const UploadConnection* connection) const;
    // Ends the connection's upload and unregisters it.
    void removeConnection(UploadConnection* connection);

    // A new upload on a registered, idle connection; none (the handle stays with the
    // caller) when every upload slot is taken. A slot-free upload (the /play stream) is
    // never refused, is not held back by the speed limit, and makes its handle a reader
    // so that downloading follows it; while it runs it takes a place in the slot count.
    Upload* startUpload(UploadConnection* connection, _VirtualFileHandle* handle, uint64_t start,
                        uint64_t length, bool slotFree);
    // Ends the connection's upload, if any: logged, counted, and told to the listeners.
    void finishUpload(UploadConnection* connection);

    // The speed limiter for a limit of bytes per second: what may be sent now, and the
    // bytes that were.
    uint64_t getAllowedBytes(uint64_t limit);
    void addSentBytes(uint64_t bytes);

    uint64_t getUploadSpeed() const;
    size_t getUploadCount() const { return m_uploads.size(); }
    size_t getConnectionCount() const { return m_connections.size(); }
    // The /uploads answer: running uploads grouped by TTH.
    std::string getUploadsXml() const;

    timeval now() const;

private:
    friend class Singleton<UploadManager>;
    UploadManager() = default;

    // Limiter mark: whole seconds of the loop's clock up to which the limit is used.
    int64_t m_mark = 0;
    CList<UploadConnection> m_connections;
    CList<Upload> m_uploads;
    bool m_enabled = true;
    Poller* m_poller = nullptr;
    SpeedMeter m_meter;
    Clock m_clock;
};
