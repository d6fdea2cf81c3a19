/*
 * Wraps a bound UDP socket whose descriptor comes from a libevent read event. onRead takes one
 * datagram through receive, then has the parser that was set, or else the default one, cut it into
 * commands, which are dispatched in order. sendTo stores the address that write sends to and then
 * calls send. After releaseReadEvent the object owns neither the event nor the descriptor, and
 * read and write do nothing.
 */
#include "UDPBufferedSocket.h"

#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

#include "Log.h"

UDPBufferedSocket::UDPBufferedSocket(event* readEvent)
    : Socket(static_cast<int>(event_get_fd(readEvent))), m_event(readEvent)
{
}

UDPBufferedSocket::~UDPBufferedSocket()
{
    // Normally freed by the client already; never leak the socket.
    if (m_event) {
        const int fd = static_cast<int>(event_get_fd(m_event));
        // The descriptor is read before the event is freed, and it is closed separately
        // afterwards.
        event_free(m_event);
        ::close(fd);
    }
}

void UDPBufferedSocket::releaseReadEvent()
{
    // From here on, the destructor leaves the event and descriptor alone, read returns 0 and write
    // returns -1.
    m_event = nullptr;
    forgetSocket();
}

int UDPBufferedSocket::read(char* buffer, int length)
{
    if (!m_event || length <= 0)
        return 0;
    // With MSG_DONTWAIT, a read when no datagram is waiting fails at once instead of blocking, and
    // that failure becomes 0.
    const ssize_t n = ::recv(getSocket(), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    return n < 0 ? 0 : static_cast<int>(n);
}

int UDPBufferedSocket::write(const char* data, int length)
{
    if (!m_event || length < 0)
        return -1;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(m_remoteAddress.address);
    to.sin_port = htons(m_remoteAddress.port);
    ssize_t n;
    // The call is retried only when a signal interrupted sendto; any other error, and a send of 0
    // bytes, both give -1.
    do {
        n = ::sendto(getSocket(), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int>(n) : -1;
}

int UDPBufferedSocket::sendTo(const std::string& text, uint32_t address, uint16_t port)
{
    m_remoteAddress = IpAddress(address, port);
    return send(text.data(), static_cast<int>(text.size()));
}

void UDPBufferedSocket::onRead()
{
    char block[MaxDatagram];
    const int n = receive(block, MaxDatagram);
    if (n <= 0)
        return;
    IParser* parser = m_parser ? m_parser : &defaultParser();
    uint32_t offset = 0;
    const uint32_t total = static_cast<uint32_t>(n);
    while (offset < total) {
        std::unique_ptr<IParser::ParsedCommandBase> command;
        try {
            command.reset(parser->parse(block + offset, total - offset));
        } catch (const IParser::Exception&) {
            return;   // the rest of the datagram is not a whole command: dropped
        }
        // A command that consumes nothing would loop forever, and one that claims more than is
        // left would push offset past the datagram; either case drops the rest.
        if (!command || command->consumed == 0 || command->consumed > total - offset) {
            LOG_DEBUG("Parser " << parser->name() << " failed on a datagram; dropped");
            return;
        }
        dispatch(command.get());
        // For example, a 30-byte datagram holding commands of 12 and 18 bytes dispatches both and
        // stops at offset 30.
        offset += command->consumed;
    }
}
