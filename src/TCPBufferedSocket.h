#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "OutputPace.h"
#include "SharedBuffer.h"
#include "Socket.h"

struct bufferevent;
struct evbuffer;
struct evbuffer_file_segment;
struct event;

// A stream connection on a libevent bufferevent. Received bytes wait in the connection's
// own input buffer until the parser cuts whole commands from it; each is dispatched by
// name. close() is orderly: reading stops, queued output still goes out, and then the
// client frees the connection.
class TCPBufferedSocket : public Socket
{
public:
    // Unfinished input a connection may hold unless its owner sets another cap.
    static constexpr size_t DefaultMaxInput = 1024 * 1024;
    // Bytes moved from the socket per read notification.
    static constexpr int ReadBlock = 256 * 1024;
    // Queued output above which no further request is read: a peer that asks and never
    // reads makes us hold at most this plus one answer.
    static constexpr size_t OutputHighWater = 1024 * 1024;

    explicit TCPBufferedSocket(bufferevent* bev);
    ~TCPBufferedSocket() override;

    void onRead() override;
    int read(char* buffer, int length) override;
    // length, or -1 when the bufferevent refused the data (or the connection is freed).
    int write(const char* data, int length) override;

    // Queues length bytes of the file segment from offset on; the kernel sends them
    // straight from the file. False when the bufferevent refused them.
    bool sendFileRange(evbuffer_file_segment* segment, uint64_t offset, uint64_t length);
    // Queues length bytes of the buffer from offset on without copying them: the output
    // holds a reference until the bytes have gone out or the connection is freed, and
    // then calls `released` (on the loop's thread). False, with `released` not called,
    // when the bufferevent refused them.
    bool sendShared(const SharedBuffer& bytes, size_t offset, size_t length, std::function<void()> released = {});
    bool setPriority(int priority);
    size_t getOutputLength() const;
    // Output the peer has not taken yet: queued with us, and in the kernel's send queue
    // (sent but not acknowledged included), where a reader with a small window leaves it.
    size_t getUnsentLength() const;
    // onWrite() once the output has drained (on the next pass when it is empty already).
    void enableWrite();
    void disableRead();
    // Stops reading; queued output and anything sent later is still flushed before the
    // client frees the connection. Only the connection's own handlers, or its client,
    // close it; a handler never deletes a connection.
    void close(const std::string& reason);
    bool isClosed() const { return m_closed; }
    const std::string& getCloseReason() const { return m_closeReason; }

    // Unfinished input above this many bytes closes the connection.
    void setMaxInput(size_t bytes) { m_maxInput = bytes; }
    size_t getMaxInput() const { return m_maxInput; }
    size_t getInputLength() const;
    // No whole command (or block of data) read while reading, or queued output that does
    // not move, for this long ends in ClientBase::handleIdle: a peer that trickles a byte
    // now and then is as idle as a silent one. Zero (the default): never. Takes effect
    // once the loop has set the connection up (armIdleTimeout).
    void setIdleTimeout(const timeval& timeout);
    void armIdleTimeout();
    // When the peer last gave a whole command (or the connection was made).
    const timeval& getLastCommandTime() const { return m_lastCommand; }
    // The read side was idle, but the connection waits for us (a request of ours, or
    // data we send): it stays, and reading goes on.
    virtual bool isWaitingForUs() const { return false; }
    void resumeAfterIdle();
    // The peer may leave our output untaken for as long as it likes (a paused player's
    // stream): stalled output does not end the connection, and writing goes on.
    virtual bool mayStallOutput() const { return false; }
    void resumeAfterStall();

    // Bytes the peer has taken (acknowledged).
    uint64_t getDeliveredBytes() const;
    // The client samples every few seconds how the output moves (OutputPace).
    void sampleOutputPace(const timeval& now);
    // Output unsent (with us or in the kernel) over at least `window`, and less than
    // floorPerSecond bytes a second of it taken by the peer.
    bool isDeliveringBelow(const timeval& now, uint64_t floorPerSecond, const timeval& window) const;

    // Reading stopped until the output drains (shouldHoldInput()).
    bool isInputHeld() const { return m_inputHeld; }
    // The output drained: reading and parsing go on unless the connection still holds.
    void resumeInput();

    const IpAddress& getRemoteAddress() const { return m_remoteAddress; }
    bufferevent* getBufferEvent() const { return m_bev; }
    // True once the client freed the bufferevent (the object waits for deletion).
    bool isReleased() const { return m_bev == nullptr; }
    // Poller::freeConnection: the bufferevent is gone.
    void releaseBufferEvent();

protected:
    // Owned by the derived connection; none means the default parser (one command per read).
    void setParser(IParser* parser) { m_parser = parser; }
    IParser* getParser() const { return m_parser; }
    // Checked before each command: true stops parsing and reading until the output
    // drains. By default, while the queued output is above OutputHighWater.
    virtual bool shouldHoldInput() const;

private:
    static void onWriteKick(int, short, void* arg);
    // False when no command was whole.
    bool parseInput();
    // What the peer has taken, with `unsent` bytes not yet taken.
    uint64_t deliveredBefore(size_t unsent) const;
    // Bytes came but no whole command for the idle time, while nothing waits for us.
    bool isTrickling(const timeval& now) const;

    IpAddress m_remoteAddress {0, 0};
    IParser* m_parser = nullptr;
    bufferevent* m_bev;
    evbuffer* m_input;
    bool m_closed = false;
    bool m_inputHeld = false;
    std::string m_closeReason;
    size_t m_maxInput = DefaultMaxInput;
    timeval m_idleTimeout {0, 0};
    timeval m_lastCommand {0, 0};
    OutputPace m_pace;
    // Pending "output drained" call for an output that was already empty.
    event* m_writeKick = nullptr;
};
