#include "uploads/UploadConnection.h"

#include "Log.h"
#include "Poller.h"
#include "Settings.h"
#include "netcore/ClientBase.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"

namespace
{
// What one call may send without a speed limit.
constexpr uint64_t UnlimitedAllowance = 20971520;   // 20 MiB
} // namespace

UploadConnection::UploadConnection(bufferevent* bev) : TCPBufferedSocket(bev), m_restPriority(Poller::PriorityDefault)
{
}

UploadConnection::~UploadConnection()
{
    if (m_throttle)
        getPoller()->removeTimer(m_throttle);
    UploadManager* manager = UploadManager::peekInstance();
    if (manager && manager->hasConnection(this))
        manager->removeConnection(this);
}

void UploadConnection::setUpload(Upload* upload)
{
    m_upload = upload;
    // File data yields to commands and to the local API.
    setPriority(upload ? Poller::PriorityBulk : m_restPriority);
}

void UploadConnection::setRestPriority(int priority)
{
    m_restPriority = priority;
    if (!m_upload)
        setPriority(priority);
}

uint64_t UploadConnection::onWrite()
{
    return sendUploadData();
}

uint64_t UploadConnection::sendUploadData()
{
    if (!m_upload)
        return 0;
    UploadManager* manager = UploadManager::getInstance();
    const int64_t setting = Settings::getInstance()->get(Settings::Int64Setting::UploadSpeed);
    const uint64_t limit = setting > 0 ? static_cast<uint64_t>(setting) : 0;
    uint64_t allowance = UnlimitedAllowance;
    if (limit != 0 && !m_upload->isSlotFree()) {
        allowance = manager->getAllowedBytes(limit);
        if (allowance == 0) {
            waitForAllowance();
            return 0;
        }
    }
    const uint64_t sent = m_upload->sendBlock(allowance);
    if (!m_upload->isSlotFree())
        manager->addSentBytes(sent);
    if (m_upload->isFinished())
        manager->finishUpload(this);
    return sent;
}

void UploadConnection::waitForAllowance()
{
    // Unsent output calls back when it drains. An empty one would call back on the very
    // next pass, and the loop would spin until the second is over: wait for it instead.
    if (getOutputLength() > 0 || !getPoller() || !getClient()) {
        enableWrite();
        return;
    }
    if (m_throttle)
        return;
    const timeval current = UploadManager::getInstance()->now();
    const suseconds_t rest = 1000000 - current.tv_usec % 1000000;
    const timeval delay = rest >= 1000000 ? timeval {1, 0} : timeval {0, rest};
    m_throttle = getPoller()->addSingleShot(delay, onThrottleEnd, this);
    if (!m_throttle)
        enableWrite();
}

void UploadConnection::onThrottleEnd(int, short, void* arg)
{
    auto* self = static_cast<UploadConnection*>(arg);
    self->getPoller()->removeTimer(self->m_throttle);
    self->m_throttle = nullptr;
    self->enableWrite();
}
