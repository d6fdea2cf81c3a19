#pragma once

// Plain sockets on 127.0.0.1 for tests that play the other end by hand.

#include <cstdint>

#include <netinet/in.h>

// 127.0.0.1:port as a socket address.
sockaddr_in loopback(uint16_t port);
// The port a socket is bound to.
uint16_t localPort(int fd);
// A blocking TCP connection to 127.0.0.1:port; -1 (errno kept) when there is none.
int connectLoopback(uint16_t port);
// Reads and writes on fd no longer wait.
void setNonBlocking(int fd);
// A loopback TCP port that nothing listens on right now.
uint16_t freeLoopbackPort();
