// The socket of one probe request: a non-blocking TCP socket that is never
// inherited by a program the process starts, with Nagle's delay off, whose
// waits end at a point on the steady clock or at once when another thread
// interrupts them. On POSIX a wait is one poll() of the socket, and an
// interrupt shuts the socket down (which ends a poll at once); on Windows the
// socket's network events and the interrupt signal one event object that
// the wait sleeps on. Nothing is made per request but the socket itself (and
// on Windows that event). Used by the HTTP transport alone
// (platform/f_HttpTransport.cpp).
//
// Threads: one thread uses the socket (the request's); Interrupt may be
// called from any thread at any moment, also before Open and after Close.
// On Windows the calling thread holds a TSocketLayerUse.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace upcheck {

// An IPv4 or IPv6 address with its port (and an IPv6 scope).
struct TSocketAddress {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};  // the first 4 for IPv4
    std::uint32_t ScopeId = 0;
    std::uint16_t Port = 0;
};

// `text` as an IP literal, read as the system reads one ("127.0.0.1", "::1",
// "fe80::1%eth0"); std::nullopt for anything else (a name). Port 0.
std::optional<TSocketAddress> ParseIpLiteral(const std::string& text);
// The address as the system writes it, without port or brackets ("::1",
// "fe80::1%eth0").
std::string IpAddressText(const TSocketAddress& address);
// An IPv4 address as "a.b.c.d", each part in decimal without leading zeros
// (the form both systems write), made without the C library's formatting.
std::string DottedQuad(const TSocketAddress& address);

class TProbeSocket {
public:
    enum class TReady : std::uint8_t { Connected, Readable, Writable };
    enum class TWait : std::uint8_t { Ready, TimedOut, Interrupted, Failed };

    // Open's result when Interrupt came first.
    static constexpr int kInterrupted = -1;
    // StartConnect's result while the connection is being made.
    static constexpr int kInProgress = -2;
    // The most sockets one WaitConnecting waits on (the addresses of a name
    // that a probe tries: kMaxListedAddresses of protocol/f_ProbeOutcome.h).
    static constexpr std::size_t kMaxRacedSockets = 16;

    TProbeSocket() noexcept;
    ~TProbeSocket();
    TProbeSocket(const TProbeSocket&) = delete;
    TProbeSocket& operator=(const TProbeSocket&) = delete;

    // Makes the socket for IPv4 or IPv6 (closing one made before): 0, the
    // system's error code, or kInterrupted.
    int Open(bool v6);
    void Close() noexcept;

    // Starts connecting: 0 when connected at once, kInProgress when
    // Wait(TReady::Connected) is to be waited for, else the error code.
    int StartConnect(const TSocketAddress& address);
    // After Wait(TReady::Connected) gave Ready: 0 or the connect's error code.
    int ConnectResult();

    // Bytes sent or received (more than 0), 0 for the end of the stream
    // (Receive), or -1 with the system's error code in `error`.
    long Send(const char* data, std::size_t size, int& error);
    long Receive(char* data, std::size_t size, int& error);
    // Called when a write was taken only in part: the rest must not wait
    // for an acknowledgement (Nagle's rule), so the delay is turned off.
    void WritePending() noexcept;
    static bool WouldBlock(int error);
    static bool Refused(int error);
    static std::string ErrorText(int error);

    // Waits until the socket is ready for `what`, until `until` (none: no
    // limit) or until Interrupt; Failed sets `error`.
    TWait Wait(TReady what, const std::chrono::steady_clock::time_point* until, int& error);

    // Waits until at least one of `sockets` (each connecting: StartConnect
    // gave kInProgress) has finished connecting, made or failed, until
    // `until` (none: no limit) or until one of them is interrupted (the
    // race of a name's addresses: the cancel interrupts every one). After
    // Ready, ConnectSettled says which have finished, and ConnectResult how.
    // On POSIX one poll() of them all, on Windows a wait on their events.
    static TWait WaitConnecting(TProbeSocket* const* sockets, std::size_t count,
                                const std::chrono::steady_clock::time_point* until, int& error);
    // After WaitConnecting gave Ready: this socket's connect has finished.
    bool ConnectSettled() const noexcept;
    // Exchanges the connections (and what was seen of them) of two sockets,
    // so that the race's winner becomes the request's socket; the interrupt
    // states stay where they are. Neither may be in a wait.
    void SwapConnection(TProbeSocket& other) noexcept;

    // Ends the wait under way and every later one (Interrupted), and makes a
    // later Open fail (kInterrupted). Never blocks but for the socket's lock.
    void Interrupt() noexcept;
    bool Interrupted() const noexcept { return FInterrupted.load(std::memory_order_acquire); }

private:
    std::mutex FLock;  // the handle against Interrupt
    std::atomic<bool> FInterrupted{false};
    std::intptr_t FHandle = -1;  // a descriptor on POSIX, a SOCKET on Windows
#if defined(_WIN32)
    void* FEvent = nullptr;  // WSAEVENT: the socket's network events and Interrupt
    long FSeen = 0;          // network events seen and not yet used up
    int FConnectError = 0;
#else
    short FRevents = 0;     // what the last poll reported
    bool FNoDelay = false;  // Nagle turned off (WritePending)
#endif
};

}  // namespace upcheck
