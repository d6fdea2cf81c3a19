#pragma once

#include <cstdint>
#include <string>

#include "Socket.h"

struct event;

// The endpoint of a bound UDP socket: each datagram is cut into commands and dispatched
// like stream input; a datagram's unfinished rest is dropped. Sends go to the remote
// address given last.
class UDPBufferedSocket : public Socket
{
public:
    static constexpr int MaxDatagram = 4096;

    explicit UDPBufferedSocket(event* readEvent);
    ~UDPBufferedSocket() override;

    void onRead() override;
    // One datagram, sender not recorded; 0 when the receive fails.
    int read(char* buffer, int length) override;
    // One datagram to the stored remote address; -1 on failure.
    int write(const char* data, int length) override;
    int sendTo(const std::string& text, uint32_t address, uint16_t port);

    const IpAddress& getRemoteAddress() const { return m_remoteAddress; }
    event* getReadEvent() const { return m_event; }
    // Poller::freeUDPConnection: the read event and the socket are gone.
    void releaseReadEvent();

protected:
    void setParser(IParser* parser) { m_parser = parser; }
    IParser* getParser() const { return m_parser; }

private:
    IParser* m_parser = nullptr;
    IpAddress m_remoteAddress {0, 0};
    event* m_event;
};
