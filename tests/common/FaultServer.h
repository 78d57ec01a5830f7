// Fault servers for the probe tests: small thread-based TCP servers on
// 127.0.0.1 (or ::1; a free port chosen by the system) that do, on demand, what real
// peers will not: answer with chosen bytes, wait, stay silent, close at once,
// reset, trickle, and SOCKS 4 / SOCKS 5 proxies that refuse, truncate,
// garble, pick a method that was not offered, or forward properly to a real
// target.
//
// Every connection is served on a thread of its own; threads of connections
// that have ended are joined as new ones arrive, so a long run keeps no more
// threads than it has open connections. All waiting is bounded: reads give
// up after kFaultIoBound, held connections end when the server stops, and the
// destructor (or Stop) closes the listener and joins every thread. What each
// connection sent is recorded for the test to inspect.
//
//   FaultServer origin(ReplyWithStatus(200));
//   server.ServerAddress = "127.0.0.1"; server.ServerPortText = origin.PortText();
//   ... probe ...
//   EXPECT_EQ(origin.Accepted(), 1);
//   EXPECT_NE(origin.LastRequest().find("HEAD / HTTP/1.1"), std::string::npos);
//
//   FaultSocksProxy proxy(SocksOptions(5, SocksFault::None, SocksLogin{"u", "p"}));
//   // forwards to the address the client asks for (e.g. the origin above)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace upcheck::test {

// The longest any single read or accept of a fault server waits.
inline constexpr std::chrono::milliseconds kFaultIoBound{5000};

enum class FaultAction {
    Reply,    // send Bytes, then close the connection gracefully
    Silence,  // send nothing and hold the connection until the client closes it or the server stops
    Close,    // close at once, without a reply
    Reset,    // send Bytes (if any), then close with a TCP reset (SO_LINGER 0)
    Trickle,  // send Bytes one byte at a time, TrickleGap apart, then close
};

struct FaultBehaviour {
    FaultAction Action = FaultAction::Reply;
    std::string Bytes;                         // for Reply and Trickle
    bool ReadRequestFirst = true;              // read the request head (to its blank line) before acting
    std::chrono::milliseconds Delay{0};        // pause before acting (cut short when the server stops)
    std::chrono::milliseconds TrickleGap{20};  // for Trickle
    bool KeepRequests = true;                  // record what each connection sent (Requests); off for long runs
};

// "HTTP/1.1 <status> Fault\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n".
std::string StatusReply(int status, const std::string& extraHeaders = "");
FaultBehaviour ReplyWithStatus(int status, const std::string& extraHeaders = "");
// The other fields at their defaults.
FaultBehaviour Behaviour(FaultAction action, std::string bytes = {});

class Listener;  // internal: the listening socket and the connection threads

// The loopback address a fault server listens on.
enum class ListenOn { Loopback4, Loopback6 };  // 127.0.0.1, ::1

class FaultServer {
public:
    explicit FaultServer(FaultBehaviour behaviour, ListenOn on = ListenOn::Loopback4);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t Port() const;
    std::string PortText() const { return std::to_string(Port()); }

    int Accepted() const;
    // What each connection sent before the action (up to the request's blank
    // line when ReadRequestFirst), in order of arrival.
    std::vector<std::string> Requests() const;
    std::string LastRequest() const;
    // Waits up to `bound` until `count` connections have seen the client
    // close its end. Seen by the actions that wait for the client: Silence
    // while it holds the connection, Reply and Trickle while they send and
    // then drain (up to about a second); Close and Reset close first and see
    // nothing. True when they have.
    bool WaitForClientCloses(int count, std::chrono::milliseconds bound) const;
    // Connections whose thread has not ended yet.
    int LiveConnections() const;

    // Stops accepting, ends every connection and joins every thread. Idempotent.
    void Stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Listener> listener_;
};

enum class SocksFault {
    None,        // a proper proxy: grants and forwards to the requested address
    Refuse,      // refuses the CONNECT (SOCKS 4: Socks4Refusal; SOCKS 5: reply 0x05, connection refused)
    Truncate,    // sends the first 4 bytes of a success reply, then closes
    Garble,      // answers the CONNECT with bytes that are no SOCKS reply
    Silence,     // reads the CONNECT and never answers
    PickMethod,  // SOCKS 5: answers the greeting with the method byte `Method` whatever was offered
    CloseAtOnce, // closes right after accepting
    // The greeting is the first message of the client: SOCKS 5's method
    // offer, SOCKS 4's CONNECT request.
    CloseAfterGreeting,  // reads the greeting, then closes without a word
    GarbleGreeting,      // answers the greeting with bytes that are no SOCKS reply
    SilenceAtGreeting,   // reads the greeting and never answers
};

struct SocksLogin {
    std::string User;
    std::string Password;  // SOCKS 5 only
};

struct SocksProxyOptions {
    int Version = 5;  // 4 or 5
    SocksFault Fault = SocksFault::None;
    std::uint8_t Method = 0x01;  // for PickMethod
    // SOCKS 5: demand username/password (method 2) with these values.
    // SOCKS 4: demand this USERID (else reply 0x5D).
    std::optional<SocksLogin> Login;
    // SOCKS 4: the reply code of Refuse (0x5B, 0x5C or 0x5D).
    std::uint8_t Socks4Refusal = 0x5B;
};

SocksProxyOptions SocksOptions(int version, SocksFault fault = SocksFault::None,
                               std::optional<SocksLogin> login = std::nullopt, std::uint8_t method = 0x01);

// What the proxy saw of one client.
struct SocksSeen {
    std::string Methods;          // SOCKS 5: the methods the greeting offered, as bytes
    bool LoginReceived = false;   // SOCKS 5: a username/password request arrived
    std::string User, Password;   // from that request
    std::string UserId;           // SOCKS 4: the USERID field
    std::uint8_t AddressType = 0; // SOCKS 5 ATYP (1, 3 or 4); 1 for SOCKS 4
    std::string Address;          // dotted IPv4, IPv6 text, or the domain name
    std::uint16_t Port = 0;
    bool ConnectReceived = false;
};

class FaultSocksProxy {
public:
    explicit FaultSocksProxy(SocksProxyOptions options);
    ~FaultSocksProxy();
    FaultSocksProxy(const FaultSocksProxy&) = delete;
    FaultSocksProxy& operator=(const FaultSocksProxy&) = delete;

    std::uint16_t Port() const;
    std::string PortText() const { return std::to_string(Port()); }
    int Accepted() const;
    // The last client's handshake; empty before any client came.
    std::optional<SocksSeen> LastSeen() const;
    // As FaultServer::WaitForClientCloses: connections that saw the client
    // close while the proxy waited for it (held, draining after a reply, or
    // relaying, when the client's side closed first).
    bool WaitForClientCloses(int count, std::chrono::milliseconds bound) const;
    int LiveConnections() const;
    void Stop();

    struct State;  // internal, shared with the connection threads

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace upcheck::test
