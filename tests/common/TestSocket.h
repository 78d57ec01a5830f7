// The socket calls of the test servers, over POSIX sockets
// (TestSocket_posix.cpp) or Winsock (TestSocket_win32.cpp), so that the fault
// servers run in both builds. Blocking TCP sockets on loopback addresses;
// every wait is bounded by the caller through WaitReadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upcheck::test::sock {

// A socket as an integer: a descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening TCP socket on 127.0.0.1, or on ::1 (IPv6 only), at a port the
// system picks, which `port` receives. kNoSocket when it cannot be had.
Socket ListenLoopback(bool ipv6, std::uint16_t& port);

// A listener that never answers: bound to `ipv4` (a loopback address:
// 127.0.0.2 ... need no set-up on Linux) at `port`, with a backlog of 0 and
// one connection of its own left pending in its accept queue, so that the
// queue is full and the system drops the SYN of every further connection:
// a client's connect stays under way until it gives up. `filler` receives
// the pending connection (close it with the listener). kNoSocket when it
// cannot be had, or when a second connection is not left unanswered.
Socket ListenSilent(const std::string& ipv4, std::uint16_t port, Socket& filler);

// The next connection of `listener`, with Nagle's delay off; kNoSocket on
// failure.
Socket Accept(Socket listener);

// A TCP connection to `host` (an IPv4 or IPv6 literal, or a name, each
// address tried in turn) at `port`; kNoSocket when none answers.
Socket Connect(const std::string& host, std::uint16_t port);

// Waits up to `timeoutMs` until one of the `count` sockets can be read
// without blocking (data, the peer's close, or an error), and sets `ready[i]`
// for each such socket. The number of ready sockets; 0 when none was within
// the time (or the wait was interrupted); -1 on an error of the wait itself.
int WaitReadable(const Socket* sockets, bool* ready, int count, int timeoutMs);

// One receive: the number of bytes, 0 when the peer has closed its end, -1
// on an error (a reset among them).
long Receive(Socket s, char* buffer, std::size_t size);

// One send: the number of bytes sent, -1 when the peer has gone. Never
// raises a signal.
long Send(Socket s, const char* data, std::size_t size);

// No more sending on `s` (the peer reads its end of the stream).
void ShutdownSend(Socket s);
void Close(Socket s);
// Closes `s` with a TCP reset instead of the orderly close (SO_LINGER 0).
void Reset(Socket s);

// The client ends of this process's TCP connections to a loopback port
// (127.0.0.1 or ::1): how many there are, and how many of them a program
// started by this process would inherit (POSIX: not close-on-exec; Windows:
// a handle with HANDLE_FLAG_INHERIT). The server's own ends, whose local port
// is `port`, are not counted.
struct ClientEnds {
    int Found = 0;
    int Inheritable = 0;
};
ClientEnds ClientEndsTo(std::uint16_t port);

// The text form of a 4-byte IPv4 or a 16-byte IPv6 address in network order.
std::string Ipv4Text(const char* bytes);
std::string Ipv6Text(const char* bytes);

}  // namespace upcheck::test::sock
