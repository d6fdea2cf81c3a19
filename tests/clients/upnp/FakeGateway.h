/*
 * Serves a UPnP gateway to the code under test entirely from one background thread, which polls
 * both listeners every 20 ms and checks a stop flag between polls. The discovery answer points the
 * client at the HTTP listener's port. serveHttp then reads each request up to its full
 * Content-Length and answers GET for the description or POST for a SOAP action. The test thread
 * steers the answers through setStatus, setMappingError and holdMappings, and afterwards reads the
 * recorded request bodies with bodies(). The status and the bodies are shared under m_mutex, while
 * the error code, the hold flag and the stop flag are atomics. The destructor stops and joins the
 * thread before closing the sockets.
 */
#pragma once

// A UPnP Internet gateway for tests, on loopback only: a minissdpd-style local socket
// that names the gateway (so discovery never multicasts), and the gateway's HTTP server
// on 127.0.0.1 with its description and the WANIPConnection control URL. Run by its own
// thread; every SOAP request body is recorded by action.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../../netcore/NetTestKit.h"

class FakeGateway
{
public:
    // The HTTP listener uses port 0, and the port the system chose goes into the discovery
    // answer's location. The socket path is copied into the zeroed sun_path, keeping at most its
    // size minus one so the path stays terminated. The thread is started last, once both sockets
    // exist.
    explicit FakeGateway(const std::string& socketPath) : m_socketPath(socketPath)
    {
        m_http = listenLoopback(0);
        if (m_http < 0)
            throw std::runtime_error("FakeGateway: listen");
        m_port = nettest::localPort(m_http);
        m_local = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un local {};
        local.sun_family = AF_UNIX;
        socketPath.copy(local.sun_path, sizeof local.sun_path - 1);
        if (m_local < 0 || ::bind(m_local, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::listen(m_local, 8) != 0)
            throw std::runtime_error("FakeGateway: local socket");
        m_thread = std::thread([this] { run(); });
    }
    // The join comes before the closes so the thread never polls a closed descriptor. The unlink
    // frees the path so another gateway can bind it.
    ~FakeGateway()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_http);
        ::close(m_local);
        ::unlink(m_socketPath.c_str());
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // The WAN connection's status ("Connected", "Disconnected").
    void setStatus(const std::string& status) { std::lock_guard<std::mutex> lock(m_mutex); m_status = status; }
    // A UPnP error code for AddPortMapping; 0 accepts.
    void setMappingError(int code) { m_mappingError = code; }
    // While held, an AddPortMapping request is recorded but not answered.
    void holdMappings(bool hold) { m_hold = hold; }
    // Returns a copy taken under the lock, or an empty vector for an action never seen.
    std::vector<std::string> bodies(const std::string& action) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_bodies.find(action);
        return it == m_bodies.end() ? std::vector<std::string>() : it->second;
    }

private:
    // The 20 ms timeout bounds how long the destructor waits after setting m_stop.
    void run()
    {
        while (!m_stop) {
            pollfd fds[2] = {{m_http, POLLIN, 0}, {m_local, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0)
                continue;
            if (fds[1].revents & POLLIN)
                answerDiscovery(::accept(m_local, nullptr, nullptr));
            if (fds[0].revents & POLLIN)
                serveHttp(::accept(m_http, nullptr, nullptr));
        }
    }

    // Writes the length in one byte, then the text.
    static void putLength(std::string& out, const std::string& text)
    {
        out += static_cast<char>(text.size());   // all texts here are below 128 bytes
        out += text;
    }

    // minissdpd's answer: a device count, then location, type and USN, each length-prefixed.
    void answerDiscovery(int fd)
    {
        if (fd < 0)
            return;
        char request[512];
        (void)!::recv(fd, request, sizeof request, 0);
        std::string answer(1, '\1');
        putLength(answer, "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml");
        putLength(answer, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
        putLength(answer, "uuid:fake-gateway::urn:schemas-upnp-org:device:InternetGatewayDevice:1");
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    // Reads until the header end is found and the body is complete, or until 2 s pass with no data
    // or the peer closes. For example, a header ending at 120 with Content-Length 300 needs 120 +
    // 4 + 300 = 424 bytes.
    void serveHttp(int fd)
    {
        if (fd < 0)
            return;
        std::string request;
        size_t headEnd = std::string::npos;
        size_t total = 0;
        for (;;) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            char buffer[2048];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                const size_t length = request.find("Content-Length: ");
                // A missing Content-Length gives npos, which is not below headEnd, so the body
                // length counts as 0; a match that falls inside the body is ignored the same way.
                total = headEnd + 4 + (length < headEnd ? std::stoul(request.substr(length + 16)) : 0);
            }
            if (headEnd != std::string::npos && request.size() >= total)
                break;
        }
        std::string status = "200 OK";
        std::string body;
        // rfind from position 0 tests for a prefix.
        if (request.rfind("GET /rootDesc.xml", 0) == 0) {
            body = description();
        } else if (request.rfind("POST /ctl/IPConn", 0) == 0 && headEnd != std::string::npos) {
            const size_t hash = request.find('#');
            // The action is the text after the first '#' in the request, up to the next '"', taken
            // from the SOAPAction header: a header ending in
            // "...WANIPConnection:1#AddPortMapping"" gives AddPortMapping.
            const std::string action = request.substr(hash + 1, request.find('"', hash) - hash - 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The body is recorded before any answer, so a held mapping request already shows
                // up in bodies().
                m_bodies[action].push_back(request.substr(headEnd + 4));
            }
            if (action == "GetStatusInfo") {
                std::lock_guard<std::mutex> lock(m_mutex);
                body = envelope("<u:GetStatusInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                "<NewConnectionStatus>" + m_status + "</NewConnectionStatus>"
                                "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                "<NewUptime>100</NewUptime></u:GetStatusInfoResponse>");
            } else if (action == "GetExternalIPAddress") {
                // A public address (only a text here): a gateway behind another NAT, or with a
                // reserved address, counts as not connected.
                body = envelope("<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"
                                "</u:GetExternalIPAddressResponse>");
            } else if (action == "AddPortMapping" && m_hold) {
                // While held, the single gateway thread serves no other connection. The wait ends
                // when holdMappings(false) is called or the gateway is being destroyed.
                while (m_hold && !m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                body = envelope("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>");
            } else if (action == "AddPortMapping" && m_mappingError != 0) {
                // A refused mapping is a 500 with a SOAP fault carrying the UPnP error code.
                status = "500 Internal Server Error";
                body = envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                                "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                                + std::to_string(m_mappingError.load())
                                + "</errorCode><errorDescription>Refused</errorDescription></UPnPError>"
                                  "</detail></s:Fault>");
            } else {
                body = envelope("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>");
            }
        } else {
            // Any other request, or a POST whose header never arrived in full, gets a 404 with an
            // empty body.
            status = "404 Not Found";
        }
        // Each connection gets exactly one answer and is then closed, as the Connection: close
        // header announces.
        const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: "
                                   + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    static std::string envelope(const std::string& content)
    {
        return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
               + content + "</s:Body></s:Envelope>\r\n";
    }

    static std::string description()
    {
        return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>Test gateway</friendlyName><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
               "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
               "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
               "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
               "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
               "</device></deviceList></device></deviceList></device></root>\r\n";
    }

    std::string m_socketPath;
    int m_http = -1;
    int m_local = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_mappingError {0};
    std::atomic<bool> m_hold {false};
    // mutable so that the const bodies() can lock it; it guards m_status and m_bodies.
    mutable std::mutex m_mutex;
    std::string m_status = "Connected";
    std::map<std::string, std::vector<std::string>> m_bodies;
    std::thread m_thread;
};
