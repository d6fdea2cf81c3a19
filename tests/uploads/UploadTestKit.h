#pragma once

// Upload connections for the upload tests: one end of a socket pair, or accepted from a
// loopback peer by a small client.

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <event2/bufferevent.h>

#include "../netcore/NetTestKit.h"
#include "uploads/UploadConnection.h"
#include "uploads/UploadManagerListener.h"

namespace uptest
{
class TestUploadConnection : public UploadConnection
{
public:
    using UploadConnection::UploadConnection;
    void onTimeout() override {}
};

// A connection on one end of a socket pair; the other end is `peer`.
struct PairedConnection
{
    explicit PairedConnection(Poller& poller)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        peer = fds[1];
        connection = std::make_unique<TestUploadConnection>(
            bufferevent_socket_new(poller.base(), fds[0], BEV_OPT_CLOSE_ON_FREE));
    }
    ~PairedConnection()
    {
        connection.reset();
        ::close(peer);
    }

    std::unique_ptr<TestUploadConnection> connection;
    int peer = -1;
};

// Accepts loopback peers as upload connections.
class UploadClient : public ClientBase
{
public:
    UploadClient() : ClientBase("UploadTestClient") {}
    ~UploadClient() override { closeAll(); }
    void start() override {}
    void stop() override {}
    Socket* createConnection(bufferevent* bev) override
    {
        last = new TestUploadConnection(bev);
        return last;
    }
    void closeConnection(Socket* socket) override
    {
        if (socket == last)
            last = nullptr;
        ClientBase::closeConnection(socket);
    }

    TestUploadConnection* last = nullptr;
};

struct FinishedRecorder : UploadManagerListener
{
    void onUploadFinished(bool flag, const TTHValue& tth) override
    {
        flags.push_back(flag);
        tths.push_back(tth.toBase32());
    }
    std::vector<bool> flags;
    std::vector<std::string> tths;
};
} // namespace uptest
