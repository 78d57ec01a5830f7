// The probe against each fault a network or a proxy can throw at it, one
// table: every case must give its message, return within a bound of its own
// limits, and leave nothing behind (no worker thread, no open descriptor, no
// thread of its own; the fault server sees the client close where it waits
// for that).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/FaultServer.h"
#include "common/ProcessFacts.h"
#include "connect/f_HttPTestConnect.h"
#include "platform/f_Thread.h"

using namespace upcheck;
using namespace upcheck::test;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kAbnormal = "网络连接异常";
const std::string kTimedOut = "网络连接超时";

struct Footprint {
    int Fds = 0;
    int Threads = 0;
    int Workers = 0;
};

// Threads the library keeps parked for later probes (platform/f_Thread.h)
// are not counted as left behind; every other thread is.
Footprint Measure() { return {OpenDescriptorCount(), ThreadCount() - ParkedLibraryThreads(), LiveProbeWorkers()}; }

// The footprint once the library's threads have settled: a pool thread that
// has handed over its result is still on its way to being parked (and
// counted as parked) for a moment after the waiter returns. Measured again
// until it equals `before`, for at most 3 s; what is still different then
// was left behind.
Footprint MeasureSettled(const Footprint& before) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Footprint now = Measure();
    while ((now.Fds != before.Fds || now.Threads != before.Threads || now.Workers != before.Workers) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = Measure();
    }
    return now;
}

// True when the resolver gives an IPv6 address among those of "localhost".
// Asked as the probe asks (any family), so that a hosts file that names
// only 127.0.0.1 answers it without a name server.
bool LocalhostHasIpv6() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", "80", &hints, &found) != 0) return false;
    bool v6 = false;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) v6 = v6 || ai->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    return v6;
}

// What one case sets up: the peer the client talks to, and the record.
struct Scene {
    std::unique_ptr<FaultServer> Server;    // the origin (or an HTTP proxy)
    std::unique_ptr<FaultSocksProxy> Socks; // a SOCKS proxy in front of Server
    TServerInfo Info;

    void Stop() {
        if (Socks) Socks->Stop();
        if (Server) Server->Stop();
    }
    bool WaitForClientClose(milliseconds bound) const {
        return Socks ? Socks->WaitForClientCloses(1, bound) : Server->WaitForClientCloses(1, bound);
    }
};

Scene Origin(FaultBehaviour behaviour, ListenOn on = ListenOn::Loopback4) {
    Scene s;
    s.Server = std::make_unique<FaultServer>(std::move(behaviour), on);
    s.Info.ServerAddress = on == ListenOn::Loopback6 ? "::1" : "127.0.0.1";
    s.Info.ServerPortText = s.Server->PortText();
    return s;
}

// An HTTP proxy played by a fault server; the origin named is never reached.
Scene HttpProxy(FaultBehaviour behaviour) {
    Scene s;
    s.Server = std::make_unique<FaultServer>(std::move(behaviour));
    s.Info.ServerAddress = "origin.test";
    s.Info.ServerPortText = "80";
    s.Info.UseProxy = true;
    s.Info.ProxyType = kProxyHttp;
    s.Info.ProxyHost = "127.0.0.1";
    s.Info.ProxyPortText = s.Server->PortText();
    return s;
}

// A SOCKS proxy in front of an origin that would answer 200.
Scene Socks(SocksProxyOptions options, bool clientLogin = false) {
    Scene s = Origin(ReplyWithStatus(200));
    const int version = options.Version;
    s.Socks = std::make_unique<FaultSocksProxy>(std::move(options));
    s.Info.UseProxy = true;
    s.Info.ProxyType = version == 4 ? kProxySocks4 : kProxySocks5;
    s.Info.ProxyHost = "127.0.0.1";
    s.Info.ProxyPortText = s.Socks->PortText();
    s.Info.ProxyNeedsLogin = clientLogin;
    s.Info.ProxyLoginName = "user";
    s.Info.ProxyLoginPassword = "pass";
    return s;
}

SocksProxyOptions Socks4Refusal(std::uint8_t code) {
    SocksProxyOptions o = SocksOptions(4, SocksFault::Refuse);
    o.Socks4Refusal = code;
    return o;
}

// Where the client's close can be seen.
enum class CloseSeen {
    ByPeer,     // the peer waits for it (holds, drains or relays)
    FdsOnly,    // the peer closes first (or there is none): the descriptor count tells
};

struct FaultCase {
    const char* Name;
    std::function<Scene()> Make;
    std::int32_t Timeout;  // seconds for the waiter; milliseconds for connecting and for the reply head
    bool Result;
    std::string Message;
    CloseSeen Close;
    bool EndedByLimit;  // a time limit ended it: it took at least that long
    bool OriginUntouched;  // behind a SOCKS proxy that failed: the origin saw no connection
};

// Limits of the client: 2 s to connect and for the reply head. Cases that end
// by a limit use smaller ones.
constexpr std::int32_t kRoomy = 2000;
constexpr std::int32_t kShort = 300;

// No case may take longer than its connect limit plus its reply-head limit, and
// some room for a loaded machine.
milliseconds BoundFor(std::int32_t timeout) { return milliseconds(2 * timeout) + std::chrono::seconds(8); }

std::vector<FaultCase> Cases() {
    FaultBehaviour resetInHead = Behaviour(FaultAction::Reset, "HTTP/1.1 200 OK\r\nContent-Le");
    FaultBehaviour hugeHead = Behaviour(FaultAction::Reply, "HTTP/1.1 200 OK\r\n");
    while (hugeHead.Bytes.size() < 70 * 1024) hugeHead.Bytes += "X-Filler: " + std::string(100, 'f') + "\r\n";
    hugeHead.Bytes += "\r\n";
    FaultBehaviour trickle = Behaviour(FaultAction::Trickle, StatusReply(200));
    trickle.TrickleGap = milliseconds(400);
    // A label longer than 63 bytes: the resolver refuses the name without
    // asking any name server, so the lookup never leaves the machine.
    const std::string unresolvable = std::string(64, 'n') + ".invalid";
    // A name with IPv6 addresses alone (the tests' hosts file): the probe
    // goes over IPv6. A name with an IPv4 address too (localhost, when it
    // has ::1) is tried over IPv4 alone, as the suite's client connects.
    const std::string ipv6Name = "ipv6-only.upcheck.test";

    using S = SocksFault;
    return {
        {"SOCKS 5 proxy closes after the greeting", [] { return Socks(SocksOptions(5, S::CloseAfterGreeting)); },
         kRoomy, false, kAbnormal, CloseSeen::FdsOnly, false, true},
        {"SOCKS 4 proxy closes after the request", [] { return Socks(SocksOptions(4, S::CloseAfterGreeting)); },
         kRoomy, false, kAbnormal, CloseSeen::FdsOnly, false, true},
        {"HTTP proxy closes after the request", [] { return HttpProxy(Behaviour(FaultAction::Close)); }, kRoomy,
         false, kAbnormal, CloseSeen::FdsOnly, false, false},
        {"SOCKS 5 proxy answers the greeting with garbage", [] { return Socks(SocksOptions(5, S::GarbleGreeting)); },
         kRoomy, false, kAbnormal, CloseSeen::ByPeer, false, true},
        {"SOCKS 5 proxy answers the CONNECT with garbage", [] { return Socks(SocksOptions(5, S::Garble)); }, kRoomy,
         false, kAbnormal, CloseSeen::ByPeer, false, true},
        {"SOCKS 4 proxy answers garbage", [] { return Socks(SocksOptions(4, S::Garble)); }, kRoomy, false,
         kAbnormal, CloseSeen::ByPeer, false, true},
        {"HTTP proxy answers garbage",
         [] { return HttpProxy(Behaviour(FaultAction::Reply, "SSH-2.0-OpenSSH_9.2\r\n\r\n")); }, kRoomy, false,
         kAbnormal, CloseSeen::ByPeer, false, false},
        {"SOCKS 5 picks GSSAPI (0x01), not offered",
         [] { return Socks(SocksOptions(5, S::PickMethod, std::nullopt, 0x01)); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 5 picks method 0x03, not offered",
         [] { return Socks(SocksOptions(5, S::PickMethod, std::nullopt, 0x03), true); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 5 picks login (0x02), not offered",
         [] { return Socks(SocksOptions(5, S::PickMethod, std::nullopt, 0x02)); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 5 accepts no method (0xFF), login offered",
         [] { return Socks(SocksOptions(5, S::PickMethod, std::nullopt, 0xFF), true); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 5 accepts no method (0xFF), no login",
         [] { return Socks(SocksOptions(5, S::PickMethod, std::nullopt, 0xFF)); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 4 refuses (0x5B)", [] { return Socks(Socks4Refusal(0x5B)); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 4 refuses: no identd (0x5C)", [] { return Socks(Socks4Refusal(0x5C)); }, kRoomy, false, kAbnormal,
         CloseSeen::ByPeer, false, true},
        {"SOCKS 4 refuses: user id mismatch (0x5D)", [] { return Socks(Socks4Refusal(0x5D)); }, kRoomy, false,
         kAbnormal, CloseSeen::ByPeer, false, true},
        {"reset in the middle of the reply head", [=] { return Origin(resetInHead); }, kRoomy, false, kAbnormal,
         CloseSeen::FdsOnly, false, false},
        {"reply head over 64 KiB", [=] { return Origin(hugeHead); }, kRoomy, false, kAbnormal, CloseSeen::ByPeer,
         false, false},
        {"name that does not resolve",
         [=] {
             Scene s;
             s.Info.ServerAddress = unresolvable;
             s.Info.ServerPortText = "80";
             return s;
         },
         kRoomy, false, kAbnormal, CloseSeen::FdsOnly, false, false},
        {"server only on ::1",
         [=] {
             Scene s = Origin(ReplyWithStatus(200), ListenOn::Loopback6);
             s.Info.ServerAddress = ipv6Name;
             return s;
         },
         kRoomy, true, "", CloseSeen::ByPeer, false, false},
        {"server only on ::1, a name with an IPv4 address too",
         [] {
             Scene s = Origin(ReplyWithStatus(200), ListenOn::Loopback6);
             s.Info.ServerAddress = LocalhostHasIpv6() ? "localhost" : "127.0.0.1";
             return s;
         },
         kRoomy, false, kAbnormal, CloseSeen::FdsOnly, false, false},
        {"server only on ::1, bracketed",
         [] {
             Scene s = Origin(ReplyWithStatus(200), ListenOn::Loopback6);
             s.Info.ServerAddress = "[::1]";
             return s;
         },
         kRoomy, true, "", CloseSeen::ByPeer, false, false},
        {"trickle slower than the read limit", [=] { return Origin(trickle); }, 150, false, kTimedOut,
         CloseSeen::ByPeer, true, false},
        {"SOCKS 5 proxy never answers the greeting", [] { return Socks(SocksOptions(5, S::SilenceAtGreeting)); },
         kShort, false, kTimedOut, CloseSeen::ByPeer, true, true},
        {"SOCKS 5 proxy never answers the CONNECT", [] { return Socks(SocksOptions(5, S::Silence)); }, kShort,
         false, kTimedOut, CloseSeen::ByPeer, true, true},
        {"SOCKS 4 proxy never answers the request", [] { return Socks(SocksOptions(4, S::SilenceAtGreeting)); },
         kShort, false, kTimedOut, CloseSeen::ByPeer, true, true},
        {"HTTP proxy never answers", [] { return HttpProxy(Behaviour(FaultAction::Silence)); }, kShort, false,
         kTimedOut, CloseSeen::ByPeer, true, false},
    };
}

}  // namespace

TEST(FaultMatrix, EachFaultGivesItsMessageWithinItsLimitAndLeavesNothingBehind) {
    for (const FaultCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        const Footprint before = Measure();
        {
            Scene scene = c.Make();
            const TServerInfo info = scene.Info;
            const std::int32_t timeout = c.Timeout;
            const auto start = SteadyClock::now();
            auto probe = std::async(std::launch::async, [info, timeout] {
                std::string message = "unset";
                const bool result = WaitTestConnect(info, message, timeout);
                return std::make_pair(result, message);
            });
            const bool returned = probe.wait_for(BoundFor(c.Timeout)) == std::future_status::ready;
            const auto elapsed = SteadyClock::now() - start;
            EXPECT_TRUE(returned) << "still running after " << BoundFor(c.Timeout).count() << " ms";
            if (!returned) scene.Stop();  // ends whatever holds the probe, so the test can go on
            const auto [result, message] = probe.get();

            EXPECT_EQ(result, c.Result);
            EXPECT_EQ(message, c.Message);
            if (c.EndedByLimit) {
                EXPECT_GE(elapsed, milliseconds(c.Timeout)) << "ended before its limit";
            }
            // The worker has been joined by the time the waiter returns.
            EXPECT_EQ(LiveProbeWorkers(), before.Workers);
            if (c.Close == CloseSeen::ByPeer) {
                EXPECT_TRUE(scene.WaitForClientClose(std::chrono::seconds(5))) << "the client kept its connection";
            }
            if (c.OriginUntouched) {
                EXPECT_EQ(scene.Server->Accepted(), 0);
            }
            scene.Stop();
        }
        const Footprint after = MeasureSettled(before);
        EXPECT_EQ(after.Fds, before.Fds) << "descriptors left open";
        EXPECT_EQ(after.Threads, before.Threads) << "threads left running";
        EXPECT_EQ(after.Workers, before.Workers);
    }
}

// A peer that sends each byte well within the limit but spreads its reply
// head (or its SOCKS replies) far beyond it. Each phase of a probe has one
// deadline of T ms (connecting with the proxy handshake; the request and the
// whole reply head), so the probe ends with the time-out after about T ms,
// not when the peer stops trickling.
TEST(FaultMatrix, TricklingPeerEndsAtItsPhaseDeadline) {
    constexpr std::int32_t kTimeout = 300;
    constexpr milliseconds kGap(100);  // a third of the limit between two bytes
    constexpr auto kBound = std::chrono::seconds(3);
    // Some 90 bytes of head: 9 s when trickled to the end.
    FaultBehaviour head = Behaviour(FaultAction::Trickle, StatusReply(200, "X-Pad: " + std::string(40, 'p') + "\r\n"));
    head.TrickleGap = kGap;
    // A SOCKS 5 proxy's method choice (no login) and success reply, sent
    // whatever the client writes: 1.2 s when trickled to the end.
    FaultBehaviour socksReplies =
        Behaviour(FaultAction::Trickle, std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 12));
    socksReplies.ReadRequestFirst = false;
    socksReplies.TrickleGap = kGap;

    const struct {
        const char* Name;
        std::function<Scene()> Make;
    } cases[] = {
        {"origin trickles its reply head", [&] { return Origin(head); }},
        {"HTTP proxy trickles its reply head", [&] { return HttpProxy(head); }},
        {"origin behind a SOCKS 5 proxy trickles its reply head",
         [&] {
             Scene s = Origin(head);
             s.Socks = std::make_unique<FaultSocksProxy>(SocksOptions(5));
             s.Info.UseProxy = true;
             s.Info.ProxyType = kProxySocks5;
             s.Info.ProxyHost = "127.0.0.1";
             s.Info.ProxyPortText = s.Socks->PortText();
             return s;
         }},
        {"SOCKS 5 proxy trickles its handshake replies",
         [&] {
             Scene s;
             s.Server = std::make_unique<FaultServer>(socksReplies);
             s.Info.ServerAddress = "127.0.0.1";
             s.Info.ServerPortText = "80";
             s.Info.UseProxy = true;
             s.Info.ProxyType = kProxySocks5;
             s.Info.ProxyHost = "127.0.0.1";
             s.Info.ProxyPortText = s.Server->PortText();
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Footprint before = Measure();
        {
            Scene scene = c.Make();
            const TServerInfo info = scene.Info;
            const auto start = SteadyClock::now();
            auto probe = std::async(std::launch::async, [info] {
                std::string message = "unset";
                const bool result = WaitTestConnect(info, message, kTimeout);
                return std::make_pair(result, message);
            });
            const bool returned = probe.wait_for(kBound) == std::future_status::ready;
            const auto elapsed = SteadyClock::now() - start;
            EXPECT_TRUE(returned) << "still running after " << kBound.count() << " s";
            if (!returned) scene.Stop();
            const auto [result, message] = probe.get();
            EXPECT_FALSE(result);
            EXPECT_EQ(message, kTimedOut);
            EXPECT_GE(elapsed, milliseconds(kTimeout)) << "ended before its limit";
            std::printf("[ figure   ] %s: ended after %lld ms (T = %d ms)\n", c.Name,
                        static_cast<long long>(std::chrono::duration_cast<milliseconds>(elapsed).count()), kTimeout);
            EXPECT_TRUE(scene.WaitForClientClose(std::chrono::seconds(5))) << "the client kept its connection";
            scene.Stop();
        }
        const Footprint after = MeasureSettled(before);
        EXPECT_EQ(after.Fds, before.Fds) << "descriptors left open";
        EXPECT_EQ(after.Threads, before.Threads) << "threads left running";
        EXPECT_EQ(after.Workers, before.Workers);
    }
}

// A request larger than the sockets' buffers is taken by the socket in parts
// (the probe waits for room between them) and reaches the origin whole: an
// origin that reads nothing for a moment, then the whole request, then
// answers 204.
TEST(FaultMatrix, RequestLargerThanTheSocketBuffersArrivesWhole) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    std::string received;
    std::thread origin([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::this_thread::sleep_for(milliseconds(200));  // the client's buffers fill meanwhile
        char chunk[65536];
        while (received.size() < 4 || received.compare(received.size() - 4, 4, "\r\n\r\n") != 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string reply = StatusReply(204);
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    });

    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = std::to_string(ntohs(addr.sin_port));
    info.ServerAction = std::string(8 * 1024 * 1024, 'a');
    std::string message = "unset";
    const bool result = WaitTestConnect(info, message, 3000);  // 3 s for each phase
    origin.join();
    ::close(listener);
    EXPECT_TRUE(result);
    EXPECT_EQ(message, "");
    EXPECT_EQ(received.rfind("HEAD /" + info.ServerAction + " HTTP/1.1\r\n", 0), 0u) << received.substr(0, 80);
    EXPECT_GT(received.size(), info.ServerAction.size());
}
