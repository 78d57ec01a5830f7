// The probe's socket on POSIX: a non-blocking descriptor, poll() for each
// wait, shutdown() as the interrupt (it ends a poll of the socket at once,
// a connect under way included, and the descriptor is closed only under the
// lock that Interrupt takes, so it never reaches another file).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/f_ProbeSocket.h"

namespace upcheck {

namespace {

bool LinkLocal(const TSocketAddress& a) {
    return (a.Bytes[0] == 0xfe && (a.Bytes[1] & 0xc0) == 0x80) || (a.Bytes[0] == 0xff && (a.Bytes[1] & 0x0f) == 0x02);
}

}  // namespace

std::optional<TSocketAddress> ParseIpLiteral(const std::string& text) {
    TSocketAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.Bytes.data()) == 1) return address;
    // An IPv6 literal may carry a scope after "%": an interface's name (for
    // a link-local address) or its number.
    const std::size_t percent = text.find('%');
    const std::string bare = text.substr(0, percent);
    if (bare.size() > INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, bare.c_str(), address.Bytes.data()) != 1)
        return std::nullopt;
    address.V6 = true;
    if (percent != std::string::npos) {
        const char* scope = text.c_str() + percent + 1;
        if (LinkLocal(address)) address.ScopeId = ::if_nametoindex(scope);
        if (address.ScopeId == 0) address.ScopeId = static_cast<std::uint32_t>(std::atoi(scope));
    }
    return address;
}

std::string IpAddressText(const TSocketAddress& address) {
    if (!address.V6) return DottedQuad(address);  // as the system writes it, without its printf
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 24] = {};
    if (::inet_ntop(address.V6 ? AF_INET6 : AF_INET, address.Bytes.data(), text, INET6_ADDRSTRLEN) == nullptr)
        return {};
    std::string out(text);
    if (address.V6 && address.ScopeId != 0) {
        char name[IF_NAMESIZE + 1] = {};
        if (LinkLocal(address) && ::if_indextoname(address.ScopeId, name) != nullptr) {
            out += '%';
            out += name;
        } else {
            out += '%';
            out += std::to_string(address.ScopeId);
        }
    }
    return out;
}

TProbeSocket::TProbeSocket() noexcept = default;

TProbeSocket::~TProbeSocket() { Close(); }

int TProbeSocket::Open(bool v6) {
    Close();
    // Close-on-exec from its first instant: a program that the host starts
    // while the probe runs (fork and exec) must not hold the probe's
    // connection, least of all a tunnel through a proxy that has accepted
    // the user's login.
    const int made = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (made < 0) return errno;
    // No TCP_NODELAY here: each write of the probe (a handshake step, the
    // request) goes out after the peer has answered the one before, which
    // acknowledges it, and Linux holds back only a small segment sent while
    // an earlier small one is unacknowledged. Only a write that the socket
    // takes in parts can meet that, and then WritePending turns Nagle off.
    std::lock_guard<std::mutex> guard(FLock);
    if (Interrupted()) {
        ::close(made);
        return kInterrupted;
    }
    FHandle = made;
    FNoDelay = false;
    FRevents = 0;
    return 0;
}

void TProbeSocket::Close() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    if (FHandle >= 0) ::close(static_cast<int>(FHandle));
    FHandle = -1;
}

int TProbeSocket::StartConnect(const TSocketAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.V6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.Port);
        std::memcpy(&in6->sin6_addr, address.Bytes.data(), 16);
        in6->sin6_scope_id = address.ScopeId;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.Port);
        std::memcpy(&in4->sin_addr, address.Bytes.data(), 4);
        length = sizeof *in4;
    }
    if (::connect(static_cast<int>(FHandle), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
    const int error = errno;
    return error == EINPROGRESS || error == EINTR ? kInProgress : error;
}

int TProbeSocket::ConnectResult() {
    // A connection that is made shows only as writable; a failed one also
    // as an error or a hang-up, and only then is its error asked for.
    if ((FRevents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (FRevents & POLLOUT) != 0) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(static_cast<int>(FHandle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

long TProbeSocket::Send(const char* data, std::size_t size, int& error) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that has closed gives EPIPE, not SIGPIPE to the host.
        const ssize_t sent = ::send(static_cast<int>(FHandle), data, size, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<long>(sent);
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

long TProbeSocket::Receive(char* data, std::size_t size, int& error) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(FHandle), data, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

void TProbeSocket::WritePending() noexcept {
    if (FNoDelay) return;
    FNoDelay = true;
    const int on = 1;
    ::setsockopt(static_cast<int>(FHandle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool TProbeSocket::WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool TProbeSocket::Refused(int error) { return error == ECONNREFUSED; }

std::string TProbeSocket::ErrorText(int error) { return std::system_category().message(error); }

TProbeSocket::TWait TProbeSocket::Wait(TReady what, const std::chrono::steady_clock::time_point* until, int& error) {
    pollfd entry{};
    entry.fd = static_cast<int>(FHandle);
    entry.events = what == TReady::Readable ? POLLIN : POLLOUT;
    for (;;) {
        if (Interrupted()) return TWait::Interrupted;
        int timeout = -1;
        if (until != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *until) return TWait::TimedOut;
            // Rounded up: a wait never ends before its point.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        entry.revents = 0;
        const int ready = ::poll(&entry, 1, timeout);
        FRevents = entry.revents;
        if (Interrupted()) return TWait::Interrupted;
        if (ready > 0) return TWait::Ready;  // an error or a hang-up shows in the next call
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return TWait::Failed;
        }
    }
}

TProbeSocket::TWait TProbeSocket::WaitConnecting(TProbeSocket* const* sockets, std::size_t count,
                                                 const std::chrono::steady_clock::time_point* until, int& error) {
    if (count == 1) return sockets[0]->Wait(TReady::Connected, until, error);
    constexpr std::size_t kMost = kMaxRacedSockets;
    if (count > kMost) count = kMost;
    pollfd entries[kMost] = {};
    const auto interrupted = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (sockets[i]->Interrupted()) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].fd = static_cast<int>(sockets[i]->FHandle);
        entries[i].events = POLLOUT;
    }
    for (;;) {
        if (interrupted()) return TWait::Interrupted;
        int timeout = -1;
        if (until != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *until) return TWait::TimedOut;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        for (std::size_t i = 0; i < count; ++i) entries[i].revents = 0;
        const int ready = ::poll(entries, static_cast<nfds_t>(count), timeout);
        for (std::size_t i = 0; i < count; ++i) sockets[i]->FRevents = entries[i].revents;
        if (interrupted()) return TWait::Interrupted;
        if (ready > 0) return TWait::Ready;
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return TWait::Failed;
        }
    }
}

bool TProbeSocket::ConnectSettled() const noexcept { return FRevents != 0; }

void TProbeSocket::SwapConnection(TProbeSocket& other) noexcept {
    if (&other == this) return;
    std::scoped_lock guard(FLock, other.FLock);
    std::swap(FHandle, other.FHandle);
    std::swap(FRevents, other.FRevents);
    std::swap(FNoDelay, other.FNoDelay);
}

void TProbeSocket::Interrupt() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    FInterrupted.store(true, std::memory_order_release);
    if (FHandle >= 0) ::shutdown(static_cast<int>(FHandle), SHUT_RDWR);
}

}  // namespace upcheck
