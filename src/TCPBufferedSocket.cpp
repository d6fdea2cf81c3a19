#include "TCPBufferedSocket.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "Log.h"
#include "Poller.h"
#include "netcore/ClientBase.h"

TCPBufferedSocket::TCPBufferedSocket(bufferevent* bev)
    : Socket(bufferevent_getfd(bev)), m_bev(bev), m_input(evbuffer_new()), m_lastCommand(Poller::getTime())
{
    ASSERT(m_input);
    sockaddr_in peer {};
    socklen_t length = sizeof peer;
    if (getpeername(getSocket(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET)
        m_remoteAddress = IpAddress(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
    // The bufferevent reads no more than one block ahead, so each notification moves at
    // most one block and nothing is left behind without a new notification.
    bufferevent_setwatermark(m_bev, EV_READ, 0, ReadBlock);
}

TCPBufferedSocket::~TCPBufferedSocket()
{
    // Normally the client freed the bufferevent already; a connection deleted without its
    // client must not leak the socket.
    if (m_bev)
        Poller::freeBufferEvent(m_bev);
    releaseBufferEvent();
    evbuffer_free(m_input);
}

void TCPBufferedSocket::releaseBufferEvent()
{
    m_bev = nullptr;
    if (m_writeKick) {
        getPoller()->removeTimer(m_writeKick);
        m_writeKick = nullptr;
    }
}

int TCPBufferedSocket::read(char* buffer, int length)
{
    if (!m_bev || length <= 0)
        return 0;
    return static_cast<int>(bufferevent_read(m_bev, buffer, static_cast<size_t>(length)));
}

int TCPBufferedSocket::write(const char* data, int length)
{
    if (!m_bev || length < 0)
        return -1;
    return bufferevent_write(m_bev, data, static_cast<size_t>(length)) == 0 ? length : -1;
}

void TCPBufferedSocket::onRead()
{
    if (!m_bev)
        return;
    // The bufferevent's blocks move over as they are, without a copy.
    const int n = evbuffer_remove_buffer(bufferevent_get_input(m_bev), m_input, ReadBlock);
    if (n <= 0)
        return;
    countReceived(n);
    if (parseInput()) {
        m_lastCommand = Poller::getTime();
        return;
    }
    if (!isReleased() && isTrickling(Poller::getTime()) && getClient())
        getClient()->handleIdle(this, false);   // may free this connection
}

bool TCPBufferedSocket::isTrickling(const timeval& now) const
{
    if (m_closed || (m_idleTimeout.tv_sec == 0 && m_idleTimeout.tv_usec == 0) || isWaitingForUs())
        return false;
    const int64_t silentUs = (now.tv_sec - m_lastCommand.tv_sec) * 1000000LL + (now.tv_usec - m_lastCommand.tv_usec);
    return silentUs >= m_idleTimeout.tv_sec * 1000000LL + m_idleTimeout.tv_usec;
}

bool TCPBufferedSocket::parseInput()
{
    bool parsed = false;
    IParser* parser = m_parser ? m_parser : &defaultParser();
    // A handler may close() this connection (dispatch goes on, as the peer sent those
    // commands) or have the client free it (then nothing more is read from it).
    while (!isReleased()) {
        if (!m_closed && shouldHoldInput()) {
            // The rest stays in the input buffer; the socket's own buffer fills and the
            // peer's sends block.
            m_inputHeld = true;
            bufferevent_disable(m_bev, EV_READ);
            return parsed;
        }
        const size_t length = std::min<size_t>(evbuffer_get_length(m_input), std::numeric_limits<uint32_t>::max());
        if (length == 0)
            break;
        const char* data = reinterpret_cast<const char*>(evbuffer_pullup(m_input, static_cast<ev_ssize_t>(length)));
        std::unique_ptr<IParser::ParsedCommandBase> command;
        try {
            command.reset(parser->parse(data, static_cast<uint32_t>(length)));
        } catch (const IParser::Exception&) {
            break;   // not a whole command yet: wait for more input
        }
        // Consuming nothing would loop for ever; consuming more than there is would read
        // past the buffer.
        if (!command || command->consumed == 0 || command->consumed > length) {
            LOG_WARN("Parser \"" << parser->name() << "\" consumed " << (command ? command->consumed : 0) << " of "
                               << length << " bytes from " << m_remoteAddress.toString(true) << "; closing");
            evbuffer_drain(m_input, evbuffer_get_length(m_input));
            close("Parser error");
            return true;
        }
        dispatch(command.get());
        parsed = true;
        evbuffer_drain(m_input, command->consumed);
    }
    if (!m_closed && evbuffer_get_length(m_input) > m_maxInput) {
        LOG_WARN("Input of " << evbuffer_get_length(m_input) << " bytes without a whole command from "
                             << m_remoteAddress.toString(true) << " exceeds " << m_maxInput << "; closing");
        evbuffer_drain(m_input, evbuffer_get_length(m_input));
        close("Input buffer overflow");
    }
    return parsed;
}

void TCPBufferedSocket::setIdleTimeout(const timeval& timeout)
{
    m_idleTimeout = timeout;
    armIdleTimeout();
}

void TCPBufferedSocket::armIdleTimeout()
{
    if (!m_bev)
        return;
    const bool none = m_idleTimeout.tv_sec == 0 && m_idleTimeout.tv_usec == 0;
    bufferevent_set_timeouts(m_bev, none ? nullptr : &m_idleTimeout, none ? nullptr : &m_idleTimeout);
}

void TCPBufferedSocket::resumeAfterIdle()
{
    // The time-out switched reading off.
    if (m_bev && !m_closed && !m_inputHeld)
        bufferevent_enable(m_bev, EV_READ);
}

void TCPBufferedSocket::resumeAfterStall()
{
    // The time-out switched writing off.
    if (m_bev && !m_closed)
        bufferevent_enable(m_bev, EV_WRITE);
}

bool TCPBufferedSocket::shouldHoldInput() const
{
    return getOutputLength() > OutputHighWater;
}

void TCPBufferedSocket::resumeInput()
{
    if (!m_inputHeld || m_closed || isReleased() || shouldHoldInput())
        return;
    m_inputHeld = false;
    bufferevent_enable(m_bev, EV_READ);
    if (parseInput())
        m_lastCommand = Poller::getTime();
}

size_t TCPBufferedSocket::getInputLength() const
{
    return evbuffer_get_length(m_input);
}

bool TCPBufferedSocket::sendFileRange(evbuffer_file_segment* segment, uint64_t offset, uint64_t length)
{
    if (!m_bev || length > static_cast<uint64_t>(std::numeric_limits<ev_off_t>::max()))
        return false;
    if (evbuffer_add_file_segment(bufferevent_get_output(m_bev), segment, static_cast<ev_off_t>(offset),
                                  static_cast<ev_off_t>(length)) != 0)
        return false;
    countSent(static_cast<int64_t>(length));
    return true;
}

namespace {
struct SharedReference
{
    SharedBuffer bytes;
    std::function<void()> released;
};

void releaseSharedReference(const void*, size_t, void* arg)
{
    std::unique_ptr<SharedReference> reference(static_cast<SharedReference*>(arg));
    if (reference->released)
        reference->released();
}
} // namespace

bool TCPBufferedSocket::sendShared(const SharedBuffer& bytes, size_t offset, size_t length,
                                   std::function<void()> released)
{
    if (!m_bev || !bytes || offset > bytes->size() || length > bytes->size() - offset)
        return false;
    if (length == 0) {
        if (released)
            released();
        return true;
    }
    auto reference = std::make_unique<SharedReference>(SharedReference {bytes, std::move(released)});
    if (evbuffer_add_reference(bufferevent_get_output(m_bev), bytes->data() + offset, length,
                               releaseSharedReference, reference.get()) != 0)
        return false;
    reference.release();   // the output owns it now
    countSent(static_cast<int64_t>(length));
    return true;
}

bool TCPBufferedSocket::setPriority(int priority)
{
    return m_bev && bufferevent_priority_set(m_bev, priority) == 0;
}

size_t TCPBufferedSocket::getOutputLength() const
{
    return m_bev ? evbuffer_get_length(bufferevent_get_output(m_bev)) : 0;
}

size_t TCPBufferedSocket::getUnsentLength() const
{
    if (!m_bev)
        return 0;
    int inKernel = 0;
    if (ioctl(getSocket(), SIOCOUTQ, &inKernel) != 0 || inKernel < 0)
        inKernel = 0;
    return getOutputLength() + static_cast<size_t>(inKernel);
}

uint64_t TCPBufferedSocket::getDeliveredBytes() const
{
    return deliveredBefore(getUnsentLength());
}

uint64_t TCPBufferedSocket::deliveredBefore(size_t unsent) const
{
    return getSentTotal() > unsent ? getSentTotal() - unsent : 0;
}

void TCPBufferedSocket::sampleOutputPace(const timeval& now)
{
    const size_t unsent = getUnsentLength();
    m_pace.sample(now, deliveredBefore(unsent), unsent > 0);
}

bool TCPBufferedSocket::isDeliveringBelow(const timeval& now, uint64_t floorPerSecond, const timeval& window) const
{
    const size_t unsent = getUnsentLength();
    return unsent > 0 && m_pace.isBelow(now, deliveredBefore(unsent), floorPerSecond, window);
}

void TCPBufferedSocket::enableWrite()
{
    if (!m_bev)
        return;
    bufferevent_enable(m_bev, EV_WRITE);
    // libevent calls back only after it wrote something; with nothing queued, make the
    // call on the next pass ourselves. (Not bufferevent_trigger: its deferred call holds
    // a reference that keeps the socket open when the loop never runs again.)
    if (getOutputLength() == 0 && !m_writeKick && getPoller() && getClient())
        m_writeKick = getPoller()->addSingleShot(timeval {0, 0}, onWriteKick, this);
}

void TCPBufferedSocket::onWriteKick(int, short, void* arg)
{
    auto* self = static_cast<TCPBufferedSocket*>(arg);
    self->getPoller()->removeTimer(self->m_writeKick);
    self->m_writeKick = nullptr;
    ClientBase::CallbackScope scope(self->getClient());
    try {
        self->getClient()->handleWritable(self);
    } catch (...) {
        self->getClient()->dropAfterException(self, "write");
    }
}

void TCPBufferedSocket::disableRead()
{
    if (m_bev)
        bufferevent_disable(m_bev, EV_READ);
}

void TCPBufferedSocket::close(const std::string& reason)
{
    m_closeReason = reason;
    m_closed = true;
    enableWrite();
    disableRead();
}
