// The test servers' socket calls over Winsock (see TestSocket.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <mutex>

#include "common/TestSocket.h"

namespace upcheck::test::sock {

namespace {

SOCKET Handle(Socket s) { return static_cast<SOCKET>(s); }
// INVALID_SOCKET is mapped by name, so callers can test for kNoSocket on both platforms.
Socket Wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }

// Winsock is brought up once per process (and left up: the servers may
// outlive static destruction order guarantees).
void EnsureWinsock() {
    // call_once also makes a second thread wait until the start-up has finished, so no thread can
    // use Winsock half started.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

// Tries each possible handle value in a range and keeps the connected TCP sockets whose peer has
// the given port. Values run from 4 to 65532, 16383 candidates in all.
ClientEnds ClientEndsTo(std::uint16_t port) {
    EnsureWinsock();
    ClientEnds ends;
    // Handle values are multiples of 4; a test process holds far fewer than
    // 16384 of them. getsockopt tells sockets from other handles.
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        const SOCKET s = static_cast<SOCKET>(value);
        int type = 0;
        int size = sizeof type;
        // Values that are no socket fail the call, and datagram sockets fail the type test.
        if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage peer{};
        int length = sizeof peer;
        // A listener has no peer, so it is skipped here.
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        std::uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        // The server's own ends have the client's port as peer port and so do not match.
        if (peerPort != port) continue;
        ++ends.Found;
        DWORD flags = 0;
        // If the flags cannot be read, the socket counts as found but not as inheritable.
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0)
            ++ends.Inheritable;
    }
    return ends;
}

// Leaves the port at 0 for bind to choose and reads the choice back. `port` is written only on
// success.
Socket ListenLoopback(bool ipv6, std::uint16_t& port) {
    EnsureWinsock();
    // No SO_REUSEADDR: on Windows it would let the socket share a port that
    // another one has bound.
    const SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    sockaddr_storage storage{};
    int length = 0;
    if (ipv6) {
        // Keeps the IPv6 listener from also taking IPv4 connections.
        const DWORD one = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    // getsockname needs a bound socket, and it replaces the contents of `storage` with the real
    // address and port.
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    // The port is stored in network order: bytes 0x1F 0x90 become 8080.
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return Wrap(s);
}

// Returns a listener only after a trial connection to it has gone unanswered. Until that is shown
// `filler` stays kNoSocket, and every early return closes the sockets opened so far.
Socket ListenSilent(const std::string& ipv4, std::uint16_t port, Socket& filler) {
    EnsureWinsock();
    filler = kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return kNoSocket;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 0) != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    const SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Completes without an accept, since the system finishes the handshake for a queued
    // connection.
    if (first == INVALID_SOCKET || ::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (first != INVALID_SOCKET) ::closesocket(first);
        ::closesocket(s);
        return kNoSocket;
    }
    // Checked: a second connection gets no answer within 100 ms (a system
    // that refuses instead of keeping silent gives no silent listener).
    bool silent = false;
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
        // Non-blocking, so that the wait for an answer is limited by the select below and not by
        // the system's connect timeout.
        u_long on = 1;
        ::ioctlsocket(probe, FIONBIO, &on);
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX uses EINPROGRESS. The
        // error is read before another call can replace it.
        if (rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            // Winsock shows a completed connect in the write set but a failed one in the except
            // set, so both are watched; otherwise a refusal would pass for silence.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(probe, &writable);
            FD_SET(probe, &failed);
            // The second field is in microseconds: 100 * 1000 is 100 ms.
            timeval wait{0, 100 * 1000};
            // Only a timeout gives 0; an answer gives a positive number and an error SOCKET_ERROR.
            silent = ::select(0, nullptr, &writable, &failed, &wait) == 0;
        }
        ::closesocket(probe);
    }
    if (!silent) {
        ::closesocket(first);
        ::closesocket(s);
        return kNoSocket;
    }
    // Both sockets now belong to the caller, and the filler must stay open to keep the queue full.
    filler = Wrap(first);
    return Wrap(s);
}

// Needs no EnsureWinsock: a valid listener means that Winsock is already running.
Socket Accept(Socket listener) {
    const SOCKET s = ::accept(Handle(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoSocket;
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return Wrap(s);
}

Socket Connect(const std::string& host, std::uint16_t port) {
    EnsureWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return kNoSocket;
    SOCKET s = INVALID_SOCKET;
    // Addresses are tried in the resolver's order with blocking connects, so each dead one can
    // cost a full connect timeout.
    for (addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = ::socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (s != INVALID_SOCKET && ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            ::closesocket(s);
            // Marks the attempt as failed so that the loop moves on and a closed handle is never
            // returned.
            s = INVALID_SOCKET;
        }
    }
    ::freeaddrinfo(found);
    return Wrap(s);
}

// With a `count` of 0 this returns -1, because Winsock's select rejects empty sets.
int WaitReadable(const Socket* sockets, bool* ready, int count, int timeoutMs) {
    // select rather than WSAPoll: the callers wait on one or two sockets,
    // and select's readable set covers data, the peer's close and a reset.
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) FD_SET(Handle(sockets[i]), &readable);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int r = ::select(0, &readable, nullptr, nullptr, &limit);
    // select leaves only the ready sockets in the set. The `r > 0` test comes first because after
    // an error the set means nothing.
    for (int i = 0; i < count; ++i) ready[i] = r > 0 && FD_ISSET(Handle(sockets[i]), &readable);
    // After an error the loop above made no Winsock call, so the last error is still select's.
    if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? 0 : -1;
    return r;
}

// Winsock takes the length as an int, so `size` must fit in one.
long Receive(Socket s, char* buffer, std::size_t size) {
    const int n = ::recv(Handle(s), buffer, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

// Can send less than `size`; the caller continues from the returned count. Windows has no SIGPIPE,
// so no flag is needed.
long Send(Socket s, const char* data, std::size_t size) {
    const int n = ::send(Handle(s), data, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

void ShutdownSend(Socket s) { ::shutdown(Handle(s), SD_SEND); }

void Close(Socket s) { ::closesocket(Handle(s)); }

void Reset(Socket s) {
    // A linger time of zero turns closesocket into an abortive close: unsent data is dropped and
    // the peer sees a reset.
    linger l{1, 0};
    ::setsockopt(Handle(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    ::closesocket(Handle(s));
}

// The cast suits headers that declare the source as non-const; inet_ntop only reads its 4 bytes.
std::string Ipv4Text(const char* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, const_cast<char*>(bytes), text, sizeof text);
    return text;
}

// Expects 16 readable bytes; the buffer has room for the longest text and its terminator.
std::string Ipv6Text(const char* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, const_cast<char*>(bytes), text, sizeof text);
    return text;
}

}  // namespace upcheck::test::sock
