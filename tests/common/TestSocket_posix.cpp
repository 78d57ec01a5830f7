// The test servers' socket calls over POSIX sockets (see TestSocket.h).
#include "common/TestSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace upcheck::test::sock {

namespace {

// Sockets here start out as int descriptors, so the narrowing loses nothing; kNoSocket becomes -1,
// which the system calls reject.
int Fd(Socket s) { return static_cast<int>(s); }

}  // namespace

// Binds to port 0 and then asks the socket which port it was given. On failure `port` keeps its
// old value.
Socket ListenLoopback(bool ipv6, std::uint16_t& port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return kNoSocket;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for either family, and zeroed so that the port field is 0, which lets the
    // system choose.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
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
    // The order matters: getsockname, run after bind, overwrites `storage` with the address that
    // holds the chosen port, read below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// Fills the accept queue with one connection, then proves with a second that further ones stay
// unanswered. Each failure path closes what was opened and leaves `filler` at kNoSocket.
Socket ListenSilent(const std::string& ipv4, std::uint16_t port, Socket& filler) {
    filler = kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return kNoSocket;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return kNoSocket;
    // Linux still queues one connection at a backlog of 0, which is the place the filler takes.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    // The filler: a connection the queue takes and nobody accepts.
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    // This blocking connect succeeds without an accept, because the kernel completes the handshake
    // itself.
    if (first < 0 || ::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (first >= 0) ::close(first);
        ::close(fd);
        return kNoSocket;
    }
    // Checked: a second connection gets no answer within 100 ms.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    bool silent = false;
    if (probe >= 0) {
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Only a connect still in progress can prove silence; one that succeeds or fails at once
        // leaves `silent` false.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd entry{probe, POLLOUT, 0};
            // A result of 0 means the time ran out. A refused connect would end the wait early,
            // since poll reports errors even when only POLLOUT was asked for.
            silent = ::poll(&entry, 1, 100) == 0;
        }
        ::close(probe);
    }
    if (!silent) {
        ::close(first);
        ::close(fd);
        return kNoSocket;
    }
    // From here the caller owns both descriptors; closing the filler early would free its place in
    // the queue.
    filler = first;
    return fd;
}

Socket Accept(Socket listener) {
    const int fd = ::accept(Fd(listener), nullptr, nullptr);
    if (fd < 0) return kNoSocket;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Socket Connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return kNoSocket;
    int fd = -1;
    // The loop ends at the first address that connects, or with `fd` at -1 when the list runs out.
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            ::close(fd);
            // Without this reset the loop would stop and return a closed descriptor.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd < 0 ? kNoSocket : fd;
}

// Walks the process's own descriptors and picks connections by their peer's port. Without /proc
// both counts stay 0.
ClientEnds ClientEndsTo(std::uint16_t port) {
    ClientEnds ends;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return ends;
    // The numbers are gathered first and the directory closed, so its own descriptor is gone
    // before the checks start.
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    for (const int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Listening and unconnected sockets have no peer and drop out here.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        std::uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        // A client end has the server's port as its peer port, while the server's end sees the
        // client's port there. Other socket families keep 0.
        if (peerPort != port) continue;
        ++ends.Found;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++ends.Inheritable;
    }
    return ends;
}

// After a timeout or an error every `ready[i]` is false, so old values never survive a call.
int WaitReadable(const Socket* sockets, bool* ready, int count, int timeoutMs) {
    std::vector<pollfd> polls(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) polls[static_cast<std::size_t>(i)] = {Fd(sockets[i]), POLLIN, 0};
    const int r = ::poll(polls.data(), static_cast<nfds_t>(count), timeoutMs);
    for (int i = 0; i < count; ++i)
        ready[i] = r > 0 && (polls[static_cast<std::size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // The loop above calls nothing that changes errno, so it still holds poll's error.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r;
}

long Receive(Socket s, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(Fd(s), buffer, size, 0);
        // A signal before any data arrived is no result for the caller, so the receive starts
        // again.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

long Send(Socket s, const char* data, std::size_t size) {
    for (;;) {
        // May take fewer bytes than `size`, so a caller with a whole message has to loop.
        // MSG_NOSIGNAL turns SIGPIPE into an error return.
        const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

void ShutdownSend(Socket s) { ::shutdown(Fd(s), SHUT_WR); }

void Close(Socket s) { ::close(Fd(s)); }

void Reset(Socket s) {
    // Linger on with zero seconds makes close discard unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(Fd(s));
}

std::string Ipv4Text(const char* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// Reads exactly 16 bytes; fifteen zeros and a 1 give "::1".
std::string Ipv6Text(const char* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

}  // namespace upcheck::test::sock
