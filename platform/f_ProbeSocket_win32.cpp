// The probe's socket on Windows: the socket's network events (WSAEventSelect,
// which also makes it non-blocking) and the interrupt signal one event
// object, and a wait sleeps on it (WSAWaitForMultipleEvents). The events seen
// are kept until the call they announce has used them up: Windows records an
// FD_READ or FD_WRITE again only after a recv or send has met WSAEWOULDBLOCK,
// so an event seen while waiting for another must not be lost.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/f_ProbeSocket.h"

namespace upcheck {

namespace {

SOCKET Handle(std::intptr_t handle) { return static_cast<SOCKET>(handle); }
constexpr std::intptr_t kNone = static_cast<std::intptr_t>(INVALID_SOCKET);

}  // namespace

// The system's own readers and writers of address texts (as every program
// on Windows reads them: WSAStringToAddressA, WSAAddressToStringA).
std::optional<TSocketAddress> ParseIpLiteral(const std::string& text) {
    TSocketAddress address;
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (::WSAStringToAddressA(const_cast<char*>(text.c_str()), AF_INET, nullptr, reinterpret_cast<sockaddr*>(&storage),
                              &length) == 0) {
        std::memcpy(address.Bytes.data(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, 4);
        return address;
    }
    if (text == "255.255.255.255") {
        address.Bytes = {255, 255, 255, 255};
        return address;
    }
    storage = {};
    length = sizeof storage;
    if (::WSAStringToAddressA(const_cast<char*>(text.c_str()), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&storage),
                              &length) == 0) {
        const auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        address.V6 = true;
        std::memcpy(address.Bytes.data(), &in6->sin6_addr, 16);
        address.ScopeId = in6->sin6_scope_id;
        return address;
    }
    return std::nullopt;
}

std::string IpAddressText(const TSocketAddress& address) {
    if (!address.V6) return DottedQuad(address);  // as the system writes it, without its printf
    sockaddr_storage storage{};
    DWORD length = 0;
    if (address.V6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address.Bytes.data(), 16);
        in6->sin6_scope_id = address.ScopeId;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        std::memcpy(&in4->sin_addr, address.Bytes.data(), 4);
        length = sizeof *in4;
    }
    char text[64] = {};
    DWORD size = sizeof text;
    if (::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&storage), length, nullptr, text, &size) != 0) return {};
    return text;
}

TProbeSocket::TProbeSocket() noexcept : FEvent(::WSACreateEvent()) {
    if (FEvent == WSA_INVALID_EVENT) FEvent = nullptr;
}

TProbeSocket::~TProbeSocket() {
    Close();
    if (FEvent != nullptr) ::WSACloseEvent(static_cast<WSAEVENT>(FEvent));
}

int TProbeSocket::Open(bool v6) {
    Close();
    if (FEvent == nullptr) return WSA_NOT_ENOUGH_MEMORY;  // the event could not be made
    if (Interrupted()) return kInterrupted;
    const int family = v6 ? AF_INET6 : AF_INET;
    // Not inheritable: a program that the host starts while the probe runs
    // (CreateProcess with inheritance) must not hold the probe's connection.
    SOCKET made = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Windows 7 before SP1 does not know the flag: the handle's
        // inheritance is switched off right after it is made. (Should that
        // fail, as it can for a socket of a layered provider, the probe
        // still runs, with the socket as Windows made it.)
        made = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (made != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
    }
    if (made == INVALID_SOCKET) return ::WSAGetLastError();
    if (::WSAEventSelect(made, static_cast<WSAEVENT>(FEvent), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(made);
        return error;
    }
    // The request and the handshakes are small writes that wait for an
    // answer: no Nagle delay.
    const BOOL on = TRUE;
    ::setsockopt(made, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    FSeen = 0;
    FConnectError = 0;
    std::lock_guard<std::mutex> guard(FLock);
    FHandle = static_cast<std::intptr_t>(made);
    return 0;
}

void TProbeSocket::Close() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    if (FHandle != kNone) ::closesocket(Handle(FHandle));
    FHandle = kNone;
}

int TProbeSocket::StartConnect(const TSocketAddress& address) {
    sockaddr_storage storage{};
    int length = 0;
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
    if (::connect(Handle(FHandle), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kInProgress : error;
}

int TProbeSocket::ConnectResult() { return FConnectError; }

long TProbeSocket::Send(const char* data, std::size_t size, int& error) {
    const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    const int sent = ::send(Handle(FHandle), data, chunk, 0);
    if (sent != SOCKET_ERROR) return sent;
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) FSeen &= ~FD_WRITE;  // recorded again once there is room
    return -1;
}

long TProbeSocket::Receive(char* data, std::size_t size, int& error) {
    const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    const int got = ::recv(Handle(FHandle), data, chunk, 0);
    if (got != SOCKET_ERROR) return got;
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) FSeen &= ~FD_READ;  // recorded again once data comes
    return -1;
}

// Nagle is off from the socket's start here (Open): Windows holds back the
// tail of a write until the segments before it are acknowledged.
void TProbeSocket::WritePending() noexcept {}

bool TProbeSocket::WouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool TProbeSocket::Refused(int error) { return error == WSAECONNREFUSED; }

std::string TProbeSocket::ErrorText(int error) { return std::system_category().message(error); }

TProbeSocket::TWait TProbeSocket::Wait(TReady what, const std::chrono::steady_clock::time_point* until, int& error) {
    const long wanted = what == TReady::Connected ? FD_CONNECT
                        : what == TReady::Readable ? (FD_READ | FD_CLOSE)
                                                   : (FD_WRITE | FD_CLOSE);
    for (;;) {
        if (Interrupted()) return TWait::Interrupted;
        if ((FSeen & wanted) != 0) {
            if (what == TReady::Connected) FSeen &= ~FD_CONNECT;
            return TWait::Ready;
        }
        DWORD timeout = WSA_INFINITE;
        if (until != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *until) return TWait::TimedOut;
            // Rounded up: a wait never ends before its point.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = left >= static_cast<long long>(WSA_INFINITE) ? WSA_INFINITE - 1 : static_cast<DWORD>(left);
        }
        WSAEVENT event = static_cast<WSAEVENT>(FEvent);
        const DWORD rc = ::WSAWaitForMultipleEvents(1, &event, FALSE, timeout, FALSE);
        if (Interrupted()) return TWait::Interrupted;
        if (rc == WSA_WAIT_FAILED) {
            error = ::WSAGetLastError();
            return TWait::Failed;
        }
        if (rc == WSA_WAIT_TIMEOUT) continue;
        WSANETWORKEVENTS events{};
        if (::WSAEnumNetworkEvents(Handle(FHandle), event, &events) != 0) {
            error = ::WSAGetLastError();
            return TWait::Failed;
        }
        if ((events.lNetworkEvents & FD_CONNECT) != 0) FConnectError = events.iErrorCode[FD_CONNECT_BIT];
        FSeen |= events.lNetworkEvents;
    }
}

TProbeSocket::TWait TProbeSocket::WaitConnecting(TProbeSocket* const* sockets, std::size_t count,
                                                 const std::chrono::steady_clock::time_point* until, int& error) {
    // One socket too goes this way (Wait would use its FD_CONNECT up, which
    // ConnectSettled reads): the same two calls a wait.
    constexpr std::size_t kMost = kMaxRacedSockets;  // below WSA_MAXIMUM_WAIT_EVENTS
    if (count > kMost) count = kMost;
    WSAEVENT events[kMost] = {};
    const auto interrupted = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (sockets[i]->Interrupted()) return true;
        }
        return false;
    };
    const auto settled = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (sockets[i]->ConnectSettled()) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (sockets[i]->FEvent == nullptr) {
            error = WSA_NOT_ENOUGH_MEMORY;
            return TWait::Failed;
        }
        events[i] = static_cast<WSAEVENT>(sockets[i]->FEvent);
    }
    for (;;) {
        if (interrupted()) return TWait::Interrupted;
        if (settled()) return TWait::Ready;
        DWORD timeout = WSA_INFINITE;
        if (until != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *until) return TWait::TimedOut;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = left >= static_cast<long long>(WSA_INFINITE) ? WSA_INFINITE - 1 : static_cast<DWORD>(left);
        }
        const DWORD rc = ::WSAWaitForMultipleEvents(static_cast<DWORD>(count), events, FALSE, timeout, FALSE);
        if (interrupted()) return TWait::Interrupted;
        if (rc == WSA_WAIT_FAILED) {
            error = ::WSAGetLastError();
            return TWait::Failed;
        }
        if (rc == WSA_WAIT_TIMEOUT) continue;
        // Each socket's events are taken (which resets its event object),
        // and kept until the call they announce uses them.
        for (std::size_t i = 0; i < count; ++i) {
            TProbeSocket& socket = *sockets[i];
            WSANETWORKEVENTS seen{};
            if (::WSAEnumNetworkEvents(Handle(socket.FHandle), events[i], &seen) != 0) {
                error = ::WSAGetLastError();
                return TWait::Failed;
            }
            if ((seen.lNetworkEvents & FD_CONNECT) != 0) socket.FConnectError = seen.iErrorCode[FD_CONNECT_BIT];
            socket.FSeen |= seen.lNetworkEvents;
        }
    }
}

bool TProbeSocket::ConnectSettled() const noexcept { return (FSeen & FD_CONNECT) != 0; }

void TProbeSocket::SwapConnection(TProbeSocket& other) noexcept {
    if (&other == this) return;
    // The socket and the event its network events signal go together.
    std::scoped_lock guard(FLock, other.FLock);
    std::swap(FHandle, other.FHandle);
    std::swap(FEvent, other.FEvent);
    std::swap(FSeen, other.FSeen);
    std::swap(FConnectError, other.FConnectError);
    // An interrupt that came before the exchange signalled the event that
    // has now moved: the one this socket now has is signalled too, so that
    // a wait of either ends.
    if (Interrupted() && FEvent != nullptr) ::WSASetEvent(static_cast<WSAEVENT>(FEvent));
    if (other.Interrupted() && other.FEvent != nullptr) ::WSASetEvent(static_cast<WSAEVENT>(other.FEvent));
}

void TProbeSocket::Interrupt() noexcept {
    std::lock_guard<std::mutex> guard(FLock);
    FInterrupted.store(true, std::memory_order_release);
    if (FEvent != nullptr) ::WSASetEvent(static_cast<WSAEVENT>(FEvent));
}

}  // namespace upcheck
