/*
 * Keeps the registry of upload connections and running uploads on the engine loop. startUpload
 * checks the slot count, builds an Upload and binds it to its connection; finishUpload logs it,
 * counts its bytes, unbinds and deletes it, then tells the listeners. The limiter keeps a mark in
 * whole seconds: getAllowedBytes grants the limit for each second between the mark and now, and
 * addSentBytes moves the mark on by the seconds those bytes used up. Every time is read through
 * now(), which takes the test clock first, then the poller's clock, then Poller::getTime().
 */
#include "uploads/UploadManager.h"

#include <map>
#include <vector>

#include "Conversions.h"
#include "Log.h"
#include "Path.h"
#include "Poller.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "TimeVal.h"
#include "clients/statistic/StatisticClient.h"
#include "netcore/ClientManager.h"
#include "uploads/Upload.h"
#include "uploads/UploadConnection.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/_VirtualFileHandle.h"

UploadManager::~UploadManager()
{
    // Connections that outlive the manager must not point at freed uploads.
    std::vector<Upload*> uploads(m_uploads.begin(), m_uploads.end());
    // Emptied before any upload is deleted, so the list never holds a freed pointer.
    m_uploads.clear();
    for (Upload* upload : uploads) {
        // The connection drops the pointer first; deleting the upload closes its handle.
        upload->getConnection()->setUpload(nullptr);
        delete upload;
    }
}

void UploadManager::setPoller(Poller* poller)
{
    m_poller = poller;
    // With the mark at the current second, the limiter grants nothing until the clock reaches the
    // next second.
    m_mark = now().tv_sec;
}

void UploadManager::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

timeval UploadManager::now() const
{
    if (m_clock)
        return m_clock();
    return m_poller ? m_poller->now() : Poller::getTime();
}

void UploadManager::setEnabled(bool enabled)
{
    // A repeated call does nothing and logs nothing.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    LOG_INFO("UploadManager: upload turned " << (enabled ? "on" : "off"));
    if (enabled)
        return;
    // Queued output still goes out; the client frees each connection afterwards and its
    // destructor unregisters it.
    const std::vector<UploadConnection*> connections(m_connections.begin(), m_connections.end());
    for (UploadConnection* connection : connections)
        connection->close("Upload functionality turned off");
}

void UploadManager::addConnection(UploadConnection* connection)
{
    ASSERT(connection);
    ASSERT(!m_connections.contains(connection));
    ASSERT(m_connections.add(connection));
}

bool UploadManager::hasConnection(const UploadConnection* connection) const
{
    return m_connections.contains(connection);
}

void UploadManager::removeConnection(UploadConnection* connection)
{
    ASSERT(m_connections.contains(connection));
    // The upload ends (logged, counted, deleted) before the connection leaves the list.
    finishUpload(connection);
    m_connections.remove(connection);
}

Upload* UploadManager::startUpload(UploadConnection* connection, _VirtualFileHandle* handle, uint64_t start,
                                   uint64_t length, bool slotFree)
{
    ASSERT(connection);
    ASSERT(m_connections.contains(connection));
    ASSERT(handle);
    ASSERT(!connection->getUpload());
    // Example: with UploadSlots at 3 and three uploads of any kind running, the call returns null;
    // a setting of 0 or below sets no slot bound.
    if (!slotFree) {
        const int32_t slots = Settings::getInstance()->get(Settings::IntSetting::UploadSlots);
        // Slot-free streams count too: they use the same line.
        if (slots > 0 && m_uploads.size() >= static_cast<size_t>(slots))
            return nullptr;
    } else {
        VirtualFileManager::getInstance()->addReader(handle);
    }
    // The start time taken here gives the duration that finishUpload logs.
    auto* upload = new Upload(connection, handle, start, length, slotFree, now());
    connection->setUpload(upload);
    m_uploads.add(upload);
    return upload;
}

void UploadManager::finishUpload(UploadConnection* connection)
{
    Upload* upload = connection->getUpload();
    if (!upload)
        return;
    // One reading of the clock serves both the logged duration and the meter.
    const timeval current = now();
    const timeval duration = timevalSubtract(current, upload->getStartTime());
    const IpAddress& remote = connection->getRemoteAddress();
    LOG_DEBUG("Upload " << duration.tv_sec << "." << duration.tv_usec << "|" << upload->getLength() << "|"
                        << upload->getSent() << "|" << upload->getStart() << "|" << upload->getTTH().toBase32()
                        << "|" << upload->getHandle()->getPath().getNativePath() << "|" << remote.toString()
                        << "|" << remote.port);
    // The statistics client is gone when connections close during the engine's stop.
    if (ClientBase* statistics = ClientManager::getInstance()->getClient("StatisticClient"))
        static_cast<StatisticClient*>(statistics)->addSent(static_cast<int64_t>(upload->getSent()));
    // The manager's meter gets an upload's bytes only when it ends, all at once, so getUploadSpeed
    // follows finished uploads.
    m_meter.add(static_cast<int64_t>(upload->getSent()), current);

    connection->setUpload(nullptr);
    m_uploads.remove(upload);
    // Copied: deleting the upload closes the handle that the returned reference belongs to.
    const TTHValue tth = upload->getTTH();
    delete upload;
    fire(&UploadManagerListener::onUploadFinished, false, tth);
}

uint64_t UploadManager::getAllowedBytes(uint64_t limit)
{
    const int64_t current = now().tv_sec;
    int64_t elapsed = current - m_mark;
    // Nothing while the clock is still in the mark's second or behind it.
    if (elapsed <= 0)
        return 0;
    // After a quiet time the limit catches up by two seconds at most.
    if (elapsed > 3) {
        // Example: limit 100000, mark 10, now 20: the mark becomes 19 and 200000 bytes are
        // allowed; at now 12 it would stay 10 and allow 200000 as well.
        m_mark = current - 1;
        elapsed = 2;
    }
    // The mark is kept, so the seconds granted wait until the meter falls back to the limit.
    if (getUploadSpeed() > limit)
        return 0;
    return static_cast<uint64_t>(elapsed) * limit;
}

void UploadManager::addSentBytes(uint64_t bytes)
{
    const int64_t limit = Settings::getInstance()->get(Settings::Int64Setting::UploadSpeed);
    if (limit > 0)
        m_mark += static_cast<int64_t>(bytes / static_cast<uint64_t>(limit));
}

uint64_t UploadManager::getUploadSpeed() const
{
    return m_meter.getSpeed(now());
}

std::string UploadManager::getUploadsXml() const
{
    struct Row
    {
        std::string fileName;
        uint64_t size = 0;
        uint64_t speed = 0;
        uint64_t peers = 0;
    };
    const timeval current = now();
    // Keyed by the base32 TTH, so the rows come out sorted by it.
    std::map<std::string, Row> rows;
    for (const Upload* upload : m_uploads) {
        // An existing row is kept; only the first upload of a TTH sets its name and size.
        auto inserted = rows.emplace(upload->getTTH().toBase32(), Row());
        Row& row = inserted.first->second;
        if (inserted.second) {
            row.fileName = upload->getHandle()->getPath().getName();
            row.size = upload->getFileSize();
        }
        // Speeds add up over every upload of the same file, and peers counts those uploads.
        row.speed += upload->getSpeed(current);
        ++row.peers;
    }
    SimpleXML xml;
    xml.addTag("Uploads");
    xml.stepIn();
    for (const auto& entry : rows) {
        xml.addTag("Upload");
        xml.stepIn();
        xml.addTag("TTH", entry.first);
        xml.addTag("FileName", entry.second.fileName);
        xml.addTag("Size", toString(entry.second.size));
        xml.addTag("Speed", toString(entry.second.speed));
        xml.addTag("Peers", toString(entry.second.peers));
        xml.stepOut();
    }
    xml.stepOut();
    return xmlHeader + xml.toXML(SimpleXML::ForApi);
}
