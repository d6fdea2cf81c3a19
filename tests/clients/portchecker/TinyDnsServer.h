/*
 * Binds a UDP socket on a free loopback port in the constructor and starts one thread that loops
 * in run(), receiving a query, parsing its name, looking up the reply and sending it. The test
 * thread calls set() and queries() while that thread reads and writes the same map and list, so
 * both sides lock m_mutex. The destructor raises m_stop and joins; the thread notices within one
 * 20 ms receive slice.
 */
#pragma once

// A DNS server for tests on 127.0.0.1 (UDP, a port of the system's choice), run by its
// own thread. It answers SRV queries from a table of names; every query name it saw is
// recorded in lower case (resolvers may mix the case of the names they ask). Names not
// in the table get "no such name".

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../netcore/NetTestKit.h"

class TinyDnsServer
{
public:
    enum class Kind { Srv, NoSuchName, Malformed, Silent };
    struct Answer
    {
        Kind kind = Kind::NoSuchName;
        std::string target;   // "" answers the root name "."
        uint16_t port = 0;
    };

    TinyDnsServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = nettest::loopback(0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("TinyDnsServer: bind");
        m_port = nettest::localPort(m_fd);
        // Without this receive timeout recvfrom would block with no traffic, the loop would never
        // re-read m_stop, and the destructor's join would hang.
        timeval slice {0, 20000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        m_thread = std::thread([this] { run(); });
    }
    ~TinyDnsServer()
    {
        // The socket is closed only after join, so the thread never reads from a closed
        // descriptor.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    TinyDnsServer(const TinyDnsServer&) = delete;
    TinyDnsServer& operator=(const TinyDnsServer&) = delete;

    uint16_t port() const { return m_port; }
    void set(const std::string& name, const Answer& answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[name] = answer;
    }
    std::vector<std::string> queries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

private:
    static void put16(std::string& out, uint16_t value)
    {
        out += static_cast<char>(value >> 8);
        out += static_cast<char>(value & 0xFF);
    }
    // Builds length-prefixed labels: "localhost" becomes byte 9, "localhost", then a zero byte; an
    // empty name yields only the zero byte, the root.
    static std::string encodeName(const std::string& name)
    {
        std::string out;
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos)
                dot = name.size();
            out += static_cast<char>(dot - start);
            out += name.substr(start, dot - start);
            start = dot + 1;
        }
        return out + '\0';
    }

    void run()
    {
        while (!m_stop) {
            unsigned char query[512];
            sockaddr_in from {};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Twelve header bytes plus at least a zero name byte, type and class make 17; timeouts
            // (n is -1) and shorter datagrams are skipped.
            if (n < 17)
                continue;
            // The question: labels from byte 12, then type and class.
            std::string name;
            size_t at = 12;
            while (at < static_cast<size_t>(n) && query[at] != 0) {
                const size_t label = query[at];
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char*>(query) + at + 1, label);
                at += label + 1;
            }
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Past the name's zero byte come two bytes of type and two of class: a query for
            // "localhost" has at = 22, so questionEnd = 27.
            const size_t questionEnd = at + 5;
            if (questionEnd > static_cast<size_t>(n))
                continue;
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Every parsed query is recorded, including Silent and unknown names, so tests can
                // count look-ups that got no reply.
                m_queries.push_back(name);
                auto it = m_answers.find(name);
                if (it != m_answers.end())
                    answer = it->second;
            }
            // No reply at all, so the resolver has to give up on its own timeout.
            if (answer.kind == Kind::Silent)
                continue;
            // The reply reuses the query's id, which lets the resolver match it to its question.
            std::string reply(reinterpret_cast<const char*>(query), 2);   // id
            // The recursion-desired bit of the query is echoed in the reply.
            const bool recursion = (query[2] & 0x01) != 0;
            reply += static_cast<char>(0x84 | (recursion ? 0x01 : 0x00));   // answer, authoritative
            reply += static_cast<char>(0x80 | (answer.kind == Kind::NoSuchName ? 3 : 0));
            put16(reply, 1);
            // The answer count is 1 for Srv and also for Malformed, 0 for NoSuchName.
            put16(reply, answer.kind == Kind::NoSuchName ? 0 : 1);
            put16(reply, 0);
            put16(reply, 0);
            // The question is copied byte for byte, keeping the resolver's original letter case.
            reply.append(reinterpret_cast<const char*>(query) + 12, questionEnd - 12);
            if (answer.kind == Kind::Srv) {
                const std::string target = encodeName(answer.target);
                // The pointer refers back to offset 12, so the record's name is the question's
                // name.
                reply += "\xC0\x0C";
                put16(reply, 33);   // SRV
                put16(reply, 1);    // IN
                put16(reply, 0);
                put16(reply, 60);   // TTL
                // Data length is priority, weight and port (two bytes each) plus the encoded
                // target.
                put16(reply, static_cast<uint16_t>(6 + target.size()));
                put16(reply, 10);   // priority
                put16(reply, 5);    // weight
                put16(reply, answer.port);
                reply += target;
            } else if (answer.kind == Kind::Malformed) {
                // The record claims 40 bytes of data; three follow.
                reply += "\xC0\x0C";
                put16(reply, 33);
                put16(reply, 1);
                put16(reply, 0);
                put16(reply, 60);
                put16(reply, 40);
                reply.append("\x00\x0A\x00", 3);
            }
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    // Guards m_answers and m_queries, which the test thread and the server thread both touch;
    // mutable so queries() can lock it while const.
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_queries;
    std::thread m_thread;
};
