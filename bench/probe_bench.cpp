// Latency of the timed probe through real peers on 127.0.0.1, in one process,
// against two anchors measured in the same rounds against the same peers:
// a bare-socket exchange (plain blocking POSIX calls: socket, connect, the
// same request bytes, read to the end of the reply head, close), the same
// exchange on a non-blocking socket with poll and deadlines, and libcurl;
// and for the worker path's hand-off, the same bare exchange handed to a
// plain parked thread (the floor of two wake-ups on this machine).
// Then the entry points through dlopen against the same origin, and the
// processor time the calling thread spends while a probe waits for a slow
// server. Reports figures only; nothing here passes or fails on a time.
//
//   probe_bench [--iterations N] [--port-base P] [--cpu C] [--library PATH] [--syscalls] [--mode NAME]
//
// --iterations: rounds per mode (default 200; 10 warm-up rounds more).
// --port-base:  the peers listen on P .. P+6 of 127.0.0.1 (default 29310),
//               the same ports in every run.
// --cpu:        the processor the measuring thread is pinned to (default: the
//               first one the process may use); the peers are started on the
//               others, when there are others.
// --library:    libupcheck.so for the dlopen rows (default: the one built
//               beside this benchmark).
// --mode:       only the modes whose names start with NAME ("direct",
//               "HTTP", "SOCKS 5"...) in the latency table.
// --syscalls:   no timing: one call of each kind between marks, for
//               bench/syscall_count.sh.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_MessagePump.h"

#ifndef UPCHECK_LIBRARY_PATH
#define UPCHECK_LIBRARY_PATH "libupcheck.so"
#endif

namespace {

namespace fs = std::filesystem;
using upcheck::TServerInfo;
using upcheck::test::PeerLogin;
using Clock = std::chrono::steady_clock;

// Seconds for the probe's waiter, milliseconds for its connect and reads.
constexpr std::int32_t kTimeout = 5000;
constexpr int kWarmUp = 10;
// The longest a bare exchange may block before the watchdog ends it.
constexpr auto kBareBound = std::chrono::seconds(5);

// The ports, from --port-base on.
enum PortSlot : std::uint16_t { kOriginSlot, kTinyproxySlot, kSquidSlot, kDanteSlot, kMicrosocksSlot,
                                kSlowOriginSlot, kCaptureSlot };

enum class Route { Direct, HttpProxy, Socks4, Socks5 };

struct Mode {
    const char* name;
    Route route;
    PortSlot proxySlot;  // unused for Direct
    bool login;
};

const Mode kModes[] = {
    {"direct", Route::Direct, kOriginSlot, false},
    {"HTTP proxy (tinyproxy)", Route::HttpProxy, kTinyproxySlot, false},
    {"HTTP proxy + login (squid)", Route::HttpProxy, kSquidSlot, true},
    {"SOCKS 4 (dante)", Route::Socks4, kDanteSlot, false},
    {"SOCKS 5 + login (microsocks)", Route::Socks5, kMicrosocksSlot, true},
};

PeerLogin LoginFor(const Mode& mode) {
    return mode.route == Route::HttpProxy ? upcheck::test::HttpProxyPeerLogin() : upcheck::test::SocksPeerLogin();
}

std::uint8_t ProxyTypeOf(Route route) {
    switch (route) {
        case Route::Socks4: return upcheck::kProxySocks4;
        case Route::Socks5: return upcheck::kProxySocks5;
        default: return upcheck::kProxyHttp;
    }
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A listening socket on 127.0.0.1:port (SO_REUSEADDR: the same port again
// right after the last run).
int ListenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = Loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + std::strerror(err) +
                                 "); choose other ports with --port-base");
    }
    return fd;
}

// Reads from `fd` until `buffer` holds a blank line (the end of a head).
bool ReadHead(int fd, std::string& buffer) {
    char chunk[4096];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadExactly(int fd, std::string& buffer, std::size_t count) {
    buffer.clear();
    buffer.resize(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t n = ::recv(fd, &buffer[have], count - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The request bytes of the bare exchange: what the probe itself sends,
// captured once before the rounds. A listener stands in for the proxy: as an
// HTTP proxy it receives the proxy form (absolute target, the login); as a
// SOCKS 4 proxy it grants the connection and receives the origin form, the
// request that goes to the origin directly and through SOCKS alike.

std::string CaptureRequest(std::uint16_t capturePort, const TServerInfo& target, bool asSocks4) {
    const int listener = ListenOn(capturePort);
    std::string head;
    std::thread server([&] {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string bytes;
        bool ok = true;
        if (asSocks4) {
            // VN CD DSTPORT DSTIP USERID NUL
            char byte = 0;
            std::size_t got = 0;
            while (ok && (got < 9 || byte != '\0')) {
                ok = ::recv(c, &byte, 1, 0) == 1;
                ++got;
            }
            ok = ok && SendAll(c, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
        }
        if (ok && ReadHead(c, bytes)) head = bytes.substr(0, bytes.find("\r\n\r\n") + 4);
        (void)SendAll(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        ::close(c);
    });
    TServerInfo info = target;
    info.UseProxy = true;
    info.ProxyType = asSocks4 ? upcheck::kProxySocks4 : upcheck::kProxyHttp;
    info.ProxyHost = "127.0.0.1";
    info.ProxyPortText = std::to_string(capturePort);
    if (asSocks4) info.ProxyNeedsLogin = false;
    std::string message;
    (void)upcheck::HttpProbe(&info, message, kTimeout);
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    if (head.empty()) throw std::runtime_error("the probe's request could not be captured");
    return head;
}

// ---------------------------------------------------------------------------
// The bare-socket exchange: plain blocking calls, no library code. A
// watchdog on another thread shuts a socket down that blocks longer than
// kBareBound, so a silent peer cannot hold the benchmark.

std::atomic<int> gBareFd{-1};
std::atomic<std::int64_t> gBareSince{0};  // steady-clock ticks of the exchange's start, 0 when none

struct BareTarget {
    Route route = Route::Direct;
    std::uint16_t port = 0;        // the origin or the proxy
    std::uint16_t originPort = 0;  // what a SOCKS proxy connects to
    std::string request;           // the HEAD request, origin or proxy form
    std::string user, password;    // SOCKS 5 login
};

// Builds the SOCKS bytes once, by hand (RFC 1928, 1929 and SOCKS 4).
struct BareScript {
    std::string socks4Connect;
    std::string socks5Greeting, socks5Login, socks5Connect;
};

BareScript ScriptFor(const BareTarget& t) {
    BareScript s;
    const char portHi = static_cast<char>(t.originPort >> 8), portLo = static_cast<char>(t.originPort & 0xff);
    s.socks4Connect = std::string("\x04\x01", 2) + portHi + portLo + std::string("\x7f\x00\x00\x01\x00", 5);
    s.socks5Greeting = std::string("\x05\x02\x00\x02", 4);
    s.socks5Login = std::string(1, '\x01') + static_cast<char>(t.user.size()) + t.user +
                    static_cast<char>(t.password.size()) + t.password;
    s.socks5Connect = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + portHi + portLo;
    return s;
}

bool SuccessHead(const std::string& reply) {
    return reply.size() >= 12 && reply.compare(0, 7, "HTTP/1.") == 0 && reply[9] == '2';
}

// One exchange; its wall time in µs, or a negative value on failure.
double TimeBare(const BareTarget& t, const BareScript& s, std::string& error) {
    std::string reply;
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = "bare: socket failed";
        return -1;
    }
    gBareFd.store(fd, std::memory_order_relaxed);
    gBareSince.store(start.time_since_epoch().count(), std::memory_order_release);
    const sockaddr_in addr = Loopback(t.port);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok && t.route == Route::Socks4) {
        ok = SendAll(fd, s.socks4Connect) && ReadExactly(fd, reply, 8) && reply[1] == '\x5a';
    } else if (ok && t.route == Route::Socks5) {
        ok = SendAll(fd, s.socks5Greeting) && ReadExactly(fd, reply, 2) && reply[1] == '\x02' &&
             SendAll(fd, s.socks5Login) && ReadExactly(fd, reply, 2) && reply[1] == '\x00' &&
             SendAll(fd, s.socks5Connect) && ReadExactly(fd, reply, 10) && reply[1] == '\x00' && reply[3] == '\x01';
    }
    reply.clear();
    ok = ok && SendAll(fd, t.request) && ReadHead(fd, reply);
    gBareSince.store(0, std::memory_order_release);
    ::close(fd);
    const double us = Us(Clock::now() - start);
    // A success reply, as the probe demands: "HTTP/1.x 2..".
    if (!ok || !SuccessHead(reply)) {
        error = "bare: no success reply (" + reply.substr(0, reply.find("\r\n")) + ")";
        return -1;
    }
    return us;
}

// The same exchange on a non-blocking socket under deadlines, with poll(2)
// and no event machinery kept between calls: what a lean transport with
// time-outs costs (socket, TCP_NODELAY, connect, poll, SO_ERROR; then for
// each step a send, and a poll before each read; close). Each of its two
// phases (connecting with the handshake; the request and the reply head)
// has kTimeout ms, as the probe's have.
class PolledSocket {
public:
    PolledSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~PolledSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    PolledSocket(const PolledSocket&) = delete;
    PolledSocket& operator=(const PolledSocket&) = delete;

    void Arm() { deadline_ = Clock::now() + std::chrono::milliseconds(kTimeout); }

    bool Connect(std::uint16_t port) {
        if (fd_ < 0) return false;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const sockaddr_in addr = Loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
        if (errno != EINPROGRESS || !Wait(POLLOUT)) return false;
        int error = 0;
        socklen_t len = sizeof error;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }

    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT)) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }

    bool ReadExactly(std::string& buffer, std::size_t count) {
        buffer.assign(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = RecvSome(&buffer[have], count - have);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool ReadHead(std::string& buffer) {
        char chunk[4096];
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = RecvSome(chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    bool Wait(short events) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    ssize_t RecvSome(char* data, std::size_t size) {
        for (;;) {
            if (!Wait(POLLIN)) return -1;
            const ssize_t n = ::recv(fd_, data, size, 0);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        }
    }

    int fd_;
    Clock::time_point deadline_{};
};

double TimePolled(const BareTarget& t, const BareScript& s, std::string& error) {
    std::string reply;
    const auto start = Clock::now();
    bool ok = false;
    {
        PolledSocket socket;
        socket.Arm();
        ok = socket.Connect(t.port);
        if (ok && t.route == Route::Socks4) {
            ok = socket.Send(s.socks4Connect) && socket.ReadExactly(reply, 8) && reply[1] == '\x5a';
        } else if (ok && t.route == Route::Socks5) {
            ok = socket.Send(s.socks5Greeting) && socket.ReadExactly(reply, 2) && reply[1] == '\x02' &&
                 socket.Send(s.socks5Login) && socket.ReadExactly(reply, 2) && reply[1] == '\x00' &&
                 socket.Send(s.socks5Connect) && socket.ReadExactly(reply, 10) && reply[1] == '\x00' &&
                 reply[3] == '\x01';
        }
        reply.clear();
        socket.Arm();
        ok = ok && socket.Send(t.request) && socket.ReadHead(reply);
    }
    const double us = Us(Clock::now() - start);
    if (!ok || !SuccessHead(reply)) {
        error = "poll: no success reply (" + reply.substr(0, reply.find("\r\n")) + ")";
        return -1;
    }
    return us;
}

class BareWatchdog {
public:
    // Looks every `period`.
    explicit BareWatchdog(std::chrono::milliseconds period) : period_(period), thread_([this] { Watch(); }) {}
    ~BareWatchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!wake_.wait_for(guard, period_, [this] { return stop_; })) {
            const std::int64_t since = gBareSince.load(std::memory_order_acquire);
            if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) > kBareBound)
                ::shutdown(gBareFd.load(std::memory_order_relaxed), SHUT_RDWR);
        }
    }
    std::chrono::milliseconds period_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// The probe, in place and on the worker path.

// The default transport, with the moments its request began and ended: the
// time outside them is what the probe spends around the transport (building
// the request, the waiter, and on the worker path the hand-off to the worker
// thread and back). The worker writes them before it hands its result over,
// which the waiter has seen when WaitTestConnect returns.
class TimedTransport final : public upcheck::IHttpTransport {
public:
    upcheck::TProbeOutcome Head(const upcheck::THttpRequest& request, upcheck::THttpCancel& cancel) override {
        begin_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        upcheck::TProbeOutcome outcome = upcheck::DefaultHttpTransport().Head(request, cancel);
        end_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        return outcome;
    }
    bool HonoursGiveUp() const noexcept override { return upcheck::DefaultHttpTransport().HonoursGiveUp(); }
    Clock::time_point Begin() const { return Clock::time_point(Clock::duration(begin_.load())); }
    Clock::time_point End() const { return Clock::time_point(Clock::duration(end_.load())); }

private:
    std::atomic<Clock::rep> begin_{0}, end_{0};
};

TimedTransport gTimed;

// One probe (WaitTestConnect); the elapsed wall time in µs, or a negative
// value on failure.
double TimeOurs(const TServerInfo& info, std::string& error) {
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::WaitTestConnect(info, message, kTimeout);
    const double us = Us(Clock::now() - start);
    if (!ok) {
        error = "ours: " + message;
        return -1;
    }
    return us;
}

struct Timed {
    double total = -1;   // µs, negative on failure
    double outside = 0;  // µs outside the transport's Head
    double in = 0;       // of which from the call to the start of Head
};

// One probe through the timed transport: with `onWorker`, a pump callback
// (here one that does nothing) makes the waiter hand the request to a worker
// thread and wait for it; without, it runs in place.
Timed TimeAroundTransport(const TServerInfo& info, bool onWorker, std::string& error) {
    upcheck::SetHttpTransport(&gTimed);
    if (onWorker) upcheck::SetMessagePumpCallback([] {});
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::WaitTestConnect(info, message, kTimeout);
    const auto end = Clock::now();
    if (onWorker) upcheck::SetMessagePumpCallback({});
    upcheck::SetHttpTransport(nullptr);
    Timed t;
    if (!ok) {
        error = std::string(onWorker ? "worker: " : "in place (timed): ") + message;
        return t;
    }
    t.total = Us(end - start);
    t.in = Us(gTimed.Begin() - start);
    t.outside = t.in + Us(end - gTimed.End());
    return t;
}

// The probe's request built from the record (MakeProbeRequest, nothing
// sent): µs, negative when the record forms no request.
double TimeRequest(const TServerInfo& info, std::string& error) {
    const upcheck::TProbeLimits limits(kTimeout);
    const auto start = Clock::now();
    const auto made = upcheck::MakeProbeRequest(info, limits);
    const double us = Us(Clock::now() - start);
    if (made.index() != 0) {
        error = "the record forms no request";
        return -1;
    }
    return us;
}

constexpr int kWarmCalls = 2000;

// The same, the mean of kWarmCalls calls one after another (warm caches).
double TimeRequestWarm(const TServerInfo& info) {
    const upcheck::TProbeLimits limits(kTimeout);
    std::size_t formed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kWarmCalls; ++i) formed += upcheck::MakeProbeRequest(info, limits).index() == 0 ? 1 : 0;
    const double us = Us(Clock::now() - start) / kWarmCalls;
    return formed == kWarmCalls ? us : -1;
}

// One libcurl HEAD request with a fresh easy handle and the same proxy.
double TimeCurl(const Mode& mode, const std::string& url, const std::string& proxy, std::string& error) {
    const auto start = Clock::now();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "curl_easy_init failed";
        return -1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-anchor");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy, not the environment's
    PeerLogin login;
    if (mode.route != Route::Direct) {
        const long type = mode.route == Route::HttpProxy ? CURLPROXY_HTTP
                          : mode.route == Route::Socks4  ? CURLPROXY_SOCKS4
                                                         : CURLPROXY_SOCKS5;
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, type);
        if (mode.login) {
            login = LoginFor(mode);
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, login.User.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, login.Password.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const double us = Us(Clock::now() - start);
    if (rc != CURLE_OK || status / 100 != 2) {
        error = std::string("curl: ") + curl_easy_strerror(rc) + ", status " + std::to_string(status);
        return -1;
    }
    return us;
}

// The hand-off's floor: the bare exchange handed to a plain thread parked
// on a condition variable, the caller asleep on another until it is done,
// as a minimal worker does it (no library code, nothing allocated per
// exchange). The time outside the exchange is two wake-ups on this machine.
class BareWorker {
public:
    BareWorker() : thread_([this] { Run(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    BareWorker(const BareWorker&) = delete;
    BareWorker& operator=(const BareWorker&) = delete;

    // The exchange on the thread; total and outside in µs (total negative on failure).
    struct Result {
        double total = -1, outside = 0, in = 0;
    };
    Result Time(const BareTarget& t, const BareScript& s, std::string& error) {
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> guard(lock_);
            target_ = &t;
            script_ = &s;
            done_ = false;
        }
        wake_.notify_one();
        {
            std::unique_lock<std::mutex> guard(lock_);
            back_.wait(guard, [this] { return done_; });
        }
        const auto end = Clock::now();
        Result r;
        if (us_ < 0) {
            error = "bare on a thread: " + error_;
            return r;
        }
        r.total = Us(end - start);
        r.in = Us(begin_ - start);
        r.outside = r.in + Us(end - end_);
        return r;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return quit_ || target_ != nullptr; });
            if (quit_) return;
            const BareTarget* t = target_;
            const BareScript* s = script_;
            target_ = nullptr;
            guard.unlock();
            std::string error;
            const auto begin = Clock::now();
            const double us = TimeBare(*t, *s, error);
            const auto end = Clock::now();
            guard.lock();
            begin_ = begin;
            end_ = end;
            us_ = us;
            error_ = std::move(error);
            done_ = true;
            // Woken after the lock is let go: a caller woken under it would
            // preempt this thread on a shared processor only to wait for the
            // lock, a third switch that is no part of a hand-off.
            guard.unlock();
            back_.notify_one();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, back_;
    const BareTarget* target_ = nullptr;
    const BareScript* script_ = nullptr;
    bool done_ = false, quit_ = false;
    double us_ = -1;
    std::string error_;
    Clock::time_point begin_{}, end_{};
    std::thread thread_;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double rank = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// Samples of one column, failures counted.
struct Column {
    std::vector<double> samples;
    void Add(double v) {
        if (v >= 0) samples.push_back(v);
    }
    double P50() const { return Percentile(samples, 0.5); }
    double P99() const { return Percentile(samples, 0.99); }
};

// Runs the measurements of one round, starting at a different one each
// round so that none always follows the same other; each returns false on
// failure.
int RunRound(int round, const std::vector<std::function<bool()>>& steps) {
    int failures = 0;
    const std::size_t n = steps.size();
    for (std::size_t k = 0; k < n; ++k)
        if (!steps[(static_cast<std::size_t>(round) + k) % n]()) ++failures;
    return failures;
}

// ---------------------------------------------------------------------------
// A server that reads a request head and answers 200 only after a delay.

class DelayedOrigin {
public:
    DelayedOrigin(std::uint16_t port, std::chrono::milliseconds delay) : delay_(delay), port_(port) {
        fd_ = ListenOn(port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~DelayedOrigin() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::string head;
            (void)ReadHead(c, head);
            std::this_thread::sleep_for(delay_);
            (void)SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(c);
        }
    }

    std::chrono::milliseconds delay_;
    std::uint16_t port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// The entry points through dlopen, against the origin: an application
// folder naming it, a user configuration without a proxy, both handed to the
// library through its environment.

class LoadedLibrary {
public:
    LoadedLibrary(const std::string& path, std::uint16_t originPort) {
        root_ = fs::temp_directory_path() / ("upcheck-bench-host-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "app");
        std::ofstream(root_ / "app" / "MainCommunication.ncc", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ROOT><COMMUNICATIONS><C><NAME>update</NAME>"
            << "<TIMEOUT>" << kTimeout << "</TIMEOUT><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" << originPort
            << "</PORT><SERVERACTION>" << upcheck::test::OriginStatusPath(200)
            << "</SERVERACTION></S></SERVERS></C></COMMUNICATIONS></ROOT>";
        std::ofstream(root_ / "user.ini", std::ios::trunc) << "[NetWork]\nProxyEnable=0\n";
        ::setenv("UPCHECK_APP_DIR", (root_ / "app").c_str(), 1);
        ::setenv("UPCHECK_USER_CONFIG", (root_ / "user.ini").c_str(), 1);
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        test_ = reinterpret_cast<bool (*)()>(::dlsym(handle_, "TestUpdateServer"));
        report_ = reinterpret_cast<bool (*)(char*, std::size_t, std::size_t*, int*)>(
            ::dlsym(handle_, "TestUpdateServerReport"));
        if (test_ == nullptr || report_ == nullptr) throw std::runtime_error("the library lacks its entry points");
    }
    ~LoadedLibrary() {
        if (handle_) ::dlclose(handle_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    double TimeTest(std::string& error) const {
        const auto start = Clock::now();
        const bool ok = test_();
        const double us = Us(Clock::now() - start);
        if (!ok) error = "TestUpdateServer: false";
        return ok ? us : -1;
    }
    double TimeReport(std::string& error) {
        std::size_t required = 0;
        int status = -1;
        const auto start = Clock::now();
        const bool ok = report_(buffer_, sizeof buffer_, &required, &status);
        const double us = Us(Clock::now() - start);
        if (!ok || status != 0) error = "TestUpdateServerReport: false, status " + std::to_string(status);
        return ok && status == 0 ? us : -1;
    }

private:
    fs::path root_;
    void* handle_ = nullptr;
    bool (*test_)() = nullptr;
    bool (*report_)(char*, std::size_t, std::size_t*, int*) = nullptr;
    char buffer_[64 * 1024];
};

// ---------------------------------------------------------------------------

// What one mode's columns run: the probe's server record, libcurl's proxy,
// the bare exchange's target and bytes.
struct Prepared {
    TServerInfo info;
    std::string proxy;  // "127.0.0.1:port", empty for direct
    BareTarget bare;
    BareScript script;
};

struct RequestForms {
    std::string origin, proxy, proxyLogin;
};

Prepared Prepare(const Mode& mode, const TServerInfo& origin, std::uint16_t originPort, std::uint16_t proxyPort,
                 const RequestForms& forms) {
    Prepared p;
    p.info = origin;
    p.bare.route = mode.route;
    p.bare.port = originPort;
    p.bare.originPort = originPort;
    p.bare.request = forms.origin;
    if (mode.route != Route::Direct) {
        p.info.UseProxy = true;
        p.info.ProxyType = ProxyTypeOf(mode.route);
        p.info.ProxyHost = "127.0.0.1";
        p.info.ProxyPortText = std::to_string(proxyPort);
        p.proxy = "127.0.0.1:" + p.info.ProxyPortText;
        p.bare.port = proxyPort;
        if (mode.route == Route::HttpProxy) p.bare.request = mode.login ? forms.proxyLogin : forms.proxy;
        if (mode.login) {
            const PeerLogin login = LoginFor(mode);
            p.info.ProxyNeedsLogin = true;
            p.info.ProxyLoginName = login.User;
            p.info.ProxyLoginPassword = login.Password;
            p.bare.user = login.User;
            p.bare.password = login.Password;
        }
    }
    p.script = ScriptFor(p.bare);
    return p;
}

// A mark in the system-call trace: a write to no descriptor, which fails at
// once and which strace shows with its text.
void Mark(const std::string& text) {
    const std::string line = "== " + text;
    (void)!::write(-1, line.data(), line.size());
}

// --syscalls: one exchange of each kind per mode, each after warm-ups of the
// same kind, between marks, for bench/syscall_count.sh (strace attached to
// this process after its peers are up, so that only its own threads are
// traced). After each call a section "after" holds what the call's threads
// still do once it has returned (a worker's end), and a 20 ms pause; what
// follows "idle" (the next warm-ups) is not counted.
int RunSyscallMarks(const std::vector<Prepared>& prepared, LoadedLibrary& loaded) {
    std::string error;
    int failures = 0;
    auto section = [&](const std::string& name, const std::function<bool()>& call) {
        for (int i = 0; i < 3; ++i) (void)call();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Mark(name);
        if (!call()) ++failures;
        Mark("after");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Mark("idle");
    };
    for (std::size_t m = 0; m < prepared.size(); ++m) {
        const Prepared& p = prepared[m];
        const std::string name = kModes[m].name;
        section("bare, " + name, [&] { return TimeBare(p.bare, p.script, error) >= 0; });
        section("poll, " + name, [&] { return TimePolled(p.bare, p.script, error) >= 0; });
        section("in place, " + name, [&] { return TimeOurs(p.info, error) >= 0; });
        section("worker, " + name, [&] {
            upcheck::SetMessagePumpCallback([] {});
            const bool ok = TimeOurs(p.info, error) >= 0;
            upcheck::SetMessagePumpCallback({});
            return ok;
        });
    }
    section("TestUpdateServer (dlopen), direct", [&] { return loaded.TimeTest(error) >= 0; });
    section("TestUpdateServerReport (dlopen), direct", [&] { return loaded.TimeReport(error) >= 0; });
    if (failures > 0) std::fprintf(stderr, "%d marked calls failed; last: %s\n", failures, error.c_str());
    return failures > 0 ? 1 : 0;
}

bool PinThread(const cpu_set_t& set) { return ::sched_setaffinity(0, sizeof set, &set) == 0; }

struct Peers {
    std::unique_ptr<upcheck::test::PeerProcess> origin, tinyproxy, squid, dante, microsocks;
    void StopAll() {
        for (auto* p : {&origin, &tinyproxy, &squid, &dante, &microsocks}) p->reset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    int iterations = 200;
    int portBase = 29310;
    int cpu = -1;
    std::string library = UPCHECK_LIBRARY_PATH;
    bool syscalls = false;
    std::string only;  // --mode: the modes whose names start with it
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--iterations") == 0 && more) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--port-base") == 0 && more) {
            portBase = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--cpu") == 0 && more) {
            cpu = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--library") == 0 && more) {
            library = argv[++i];
        } else if (std::strcmp(argv[i], "--syscalls") == 0) {
            syscalls = true;
        } else if (std::strcmp(argv[i], "--mode") == 0 && more) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--port-base P] [--cpu C] [--library PATH] [--syscalls]\n"
                         "       [--mode NAME] (only the modes whose names start with NAME: direct, HTTP, SOCKS...)\n",
                         argv[0]);
            return 2;
        }
    }
    if (portBase < 1024 || portBase > 65535 - kCaptureSlot) {
        std::fprintf(stderr, "--port-base: a port from 1024 to %d\n", 65535 - kCaptureSlot);
        return 2;
    }
    auto port = [portBase](PortSlot slot) { return static_cast<std::uint16_t>(portBase + slot); };

    // The measuring thread gets one processor; the peers (and the watchdog)
    // are started on the others this process may use, when there are any.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    if (cpu < 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) {
                cpu = c;
                break;
            }
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        std::fprintf(stderr, "--cpu %d: not a processor this process may use\n", cpu);
        return 2;
    }
    cpu_set_t measuring, others = allowed;
    CPU_ZERO(&measuring);
    CPU_SET(cpu, &measuring);
    CPU_CLR(cpu, &others);
    const bool separate = CPU_COUNT(&others) > 0;
    if (separate && !PinThread(others)) {
        std::perror("sched_setaffinity");
        return 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    Peers peers;
    int failures = 0;
    try {
        peers.origin = upcheck::bench::StartOriginOn(port(kOriginSlot));
        peers.tinyproxy = upcheck::bench::StartTinyproxyOn(port(kTinyproxySlot));
        peers.squid = upcheck::bench::StartSquidOn(port(kSquidSlot));
        peers.dante = upcheck::bench::StartDanteOn(port(kDanteSlot));
        peers.microsocks = upcheck::bench::StartMicrosocksLoginOn(port(kMicrosocksSlot));
        // With --syscalls it looks only after the whole run (a few seconds),
        // so that its own calls stay out of the counted ones.
        BareWatchdog watchdog(std::chrono::milliseconds(syscalls ? 30000 : 500));
        DelayedOrigin slow(port(kSlowOriginSlot), std::chrono::milliseconds(500));
        if (!PinThread(measuring)) throw std::runtime_error("sched_setaffinity: cannot pin the measuring thread");

        TServerInfo origin;
        origin.ServerAddress = "127.0.0.1";
        origin.ServerPortText = std::to_string(port(kOriginSlot));
        origin.ServerAction = upcheck::test::OriginStatusPath(200);
        const std::string url = "http://127.0.0.1:" + origin.ServerPortText + "/" + origin.ServerAction;

        // The probe's own request bytes, in both forms (the login is
        // squid's: the only HTTP proxy here that demands one).
        const std::string originForm = CaptureRequest(port(kCaptureSlot), origin, true);
        TServerInfo squidLogin = origin;
        squidLogin.ProxyNeedsLogin = true;
        squidLogin.ProxyLoginName = upcheck::test::HttpProxyPeerLogin().User;
        squidLogin.ProxyLoginPassword = upcheck::test::HttpProxyPeerLogin().Password;
        const std::string proxyForm = CaptureRequest(port(kCaptureSlot), origin, false);
        const RequestForms forms{originForm, proxyForm, CaptureRequest(port(kCaptureSlot), squidLogin, false)};
        std::vector<Prepared> prepared;
        for (const Mode& mode : kModes)
            prepared.push_back(Prepare(mode, origin, port(kOriginSlot), port(mode.proxySlot), forms));

        if (syscalls) {
            LoadedLibrary loaded(library, port(kOriginSlot));
            std::printf("pid %d: peers up; stopping until a tracer is attached\n", static_cast<int>(::getpid()));
            std::fflush(stdout);
            ::raise(SIGSTOP);
            const int rc = RunSyscallMarks(prepared, loaded);
            peers.StopAll();
            curl_global_cleanup();
            return rc;
        }

        std::printf("Probe latency (HEAD /%s on an nginx origin, 127.0.0.1:%u; peers on ports %d-%d)\n",
                    origin.ServerAction.c_str(), port(kOriginSlot), portBase, portBase + kCaptureSlot);
        std::printf("%d rounds per mode after %d warm-up rounds; in each round every column once, starting at a\n"
                    "different one each round. Measuring thread pinned to CPU %d; peers %s. Times in us.\n\n",
                    iterations, kWarmUp, cpu, separate ? "on the process's other CPUs" : "on the same CPU");
        std::printf("  bare      socket, connect, the probe's own request bytes (%zu bytes direct), read to the end\n"
                    "            of the reply head, close: plain blocking calls (SOCKS handshakes written by hand)\n"
                    "  poll      the same exchange on a non-blocking socket with TCP_NODELAY, a poll before each read\n"
                    "            and a deadline per phase: the floor of a transport with time-outs\n"
                    "  in place  WaitTestConnect without a pump callback: the request runs on the calling thread,\n"
                    "            so this is the request itself (no worker, no hand-off)\n"
                    "  curl      libcurl HEAD, a fresh easy handle per request, the same proxy\n"
                    "  worker    WaitTestConnect with a pump callback installed (it does nothing): the request\n"
                    "            runs on a worker thread while the caller waits\n"
                    "  hand-off  on the worker path, the time outside the transport's request: from the call to\n"
                    "            the worker's start of the request, and from its end back to the caller's return\n"
                    "            (thread start, hand-over, wake-up, join; building the request included)\n"
                    "  around    the same measure on the in-place path: building the request and the waiter\n"
                    "            (hand-off minus around is what the thread itself costs)\n"
                    "  floor     the hand-off's floor: the bare exchange on a plain thread parked on a condition\n"
                    "            variable, the caller asleep on another; the time outside the exchange (two\n"
                    "            wake-ups on this machine, nothing else)\n\n",
                    originForm.size());

        std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "mode", "bare", "bare", "poll", "poll",
                    "in place", "in place", "curl", "curl", "worker", "worker");
        std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "p50", "p99", "p50", "p99", "p50", "p99",
                    "p50", "p99", "p50", "p99");
        struct Row {
            const Mode* mode;
            Column bare, polled, inPlace, curl, worker, handOff, around, floor, handOffIn, handOffBack, floorIn, floorBack, request;
            double requestWarm = 0;
        };
        std::vector<Row> rows;
        for (std::size_t m = 0; m < prepared.size(); ++m) {
            const Mode& mode = kModes[m];
            if (std::string_view(mode.name).substr(0, only.size()) != only) continue;
            const TServerInfo& info = prepared[m].info;
            const std::string& proxy = prepared[m].proxy;
            const BareTarget& bare = prepared[m].bare;
            const BareScript& script = prepared[m].script;
            Row row{&mode, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0};
            BareWorker bareWorker;
            std::string lastError;
            int modeFailures = 0;
            for (int i = -kWarmUp; i < iterations; ++i) {
                const bool counted = i >= 0;
                double b = -1, p = -1, o = -1, c = -1, q = -1;
                Timed w, a;
                BareWorker::Result f;
                modeFailures += RunRound(i + kWarmUp, {
                    [&] { return (b = TimeBare(bare, script, lastError)) >= 0; },
                    [&] { return (p = TimePolled(bare, script, lastError)) >= 0; },
                    [&] { return (o = TimeOurs(info, lastError)) >= 0; },
                    [&] { return (c = TimeCurl(mode, url, proxy, lastError)) >= 0; },
                    [&] { return (w = TimeAroundTransport(info, true, lastError)).total >= 0; },
                    [&] { return (a = TimeAroundTransport(info, false, lastError)).total >= 0; },
                    [&] { return (f = bareWorker.Time(bare, script, lastError)).total >= 0; },
                    [&] { return (q = TimeRequest(info, lastError)) >= 0; },
                });
                if (!counted) continue;
                row.bare.Add(b);
                row.polled.Add(p);
                row.inPlace.Add(o);
                row.curl.Add(c);
                row.worker.Add(w.total);
                if (w.total >= 0) row.handOff.Add(w.outside);
                if (w.total >= 0) row.handOffIn.Add(w.in);
                if (w.total >= 0) row.handOffBack.Add(w.outside - w.in);
                if (a.total >= 0) row.around.Add(a.outside);
                if (f.total >= 0) row.floor.Add(f.outside);
                if (f.total >= 0) row.floorIn.Add(f.in);
                if (f.total >= 0) row.floorBack.Add(f.outside - f.in);
                row.request.Add(q);
            }
            row.requestWarm = TimeRequestWarm(info);
            std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", mode.name,
                        row.bare.P50(), row.bare.P99(), row.polled.P50(), row.polled.P99(), row.inPlace.P50(), row.inPlace.P99(), row.curl.P50(), row.curl.P99(),
                        row.worker.P50(), row.worker.P99());
            if (modeFailures > 0) {
                std::printf("  %d failed requests in this mode; last: %s\n", modeFailures, lastError.c_str());
                failures += modeFailures;
            }
            rows.push_back(std::move(row));
        }

        std::printf("\n%-30s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "mode", "in place", "in place", "poll",
                    "in place", "worker", "bare", "hand-off", "hand-off", "around", "floor", "hand-off");
        std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "/bare p50", "/bare p99", "/bare p50",
                    "/curl p50", "/curl p50", "/curl p50", "p50 (us)", "p99 (us)", "p50 (us)", "p50 (us)", "/floor");
        for (const Row& row : rows) {
            std::printf("%-30s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.1f %9.1f %9.1f %9.1f %9.2f\n", row.mode->name,
                        Ratio(row.inPlace.P50(), row.bare.P50()), Ratio(row.inPlace.P99(), row.bare.P99()),
                        Ratio(row.polled.P50(), row.bare.P50()),
                        Ratio(row.inPlace.P50(), row.curl.P50()), Ratio(row.worker.P50(), row.curl.P50()),
                        Ratio(row.bare.P50(), row.curl.P50()), row.handOff.P50(), row.handOff.P99(),
                        row.around.P50(), row.floor.P50(), Ratio(row.handOff.P50(), row.floor.P50()));
        }

        // The hand-off's two halves: to the worker (the call to the start of
        // the request) and back (its end to the caller's return).
        std::printf("\nThe hand-off in two halves, p50 in us: to the worker (from the call to the start of the request)\n"
                    "and back (from the end of the request to the caller's return); the same for the floor.\n");
        std::printf("Beside them the request's building alone (MakeProbeRequest): once a round between the other\n"
                    "columns, as a probe meets it, and the mean of %d calls one after another.\n", kWarmCalls);
        std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s\n", "mode", "hand-off", "hand-off", "floor", "floor", "to",
                    "back", "request", "request");
        std::printf("%-30s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "to", "back", "to", "back", "/floor", "/floor",
                    "p50", "warm");
        for (const Row& row : rows) {
            std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.2f %9.2f\n", row.mode->name, row.handOffIn.P50(),
                        row.handOffBack.P50(), row.floorIn.P50(), row.floorBack.P50(),
                        Ratio(row.handOffIn.P50(), row.floorIn.P50()), Ratio(row.handOffBack.P50(), row.floorBack.P50()),
                        row.request.P50(), row.requestWarm);
        }

        // The entry points as a host calls them, against the same origin.
        {
            LoadedLibrary loaded(library, port(kOriginSlot));
            const BareTarget& bare = prepared[0].bare;  // direct
            const BareScript& script = prepared[0].script;
            Column b, o, t, r;
            std::string lastError;
            int entryFailures = 0;
            for (int i = -kWarmUp; i < iterations; ++i) {
                double vb = -1, vo = -1, vt = -1, vr = -1;
                entryFailures += RunRound(i + kWarmUp, {
                    [&] { return (vb = TimeBare(bare, script, lastError)) >= 0; },
                    [&] { return (vo = TimeOurs(origin, lastError)) >= 0; },
                    [&] { return (vt = loaded.TimeTest(lastError)) >= 0; },
                    [&] { return (vr = loaded.TimeReport(lastError)) >= 0; },
                });
                if (i < 0) continue;
                b.Add(vb);
                o.Add(vo);
                t.Add(vt);
                r.Add(vr);
            }
            std::printf("\nThe entry points through dlopen (%s), direct to the same origin; interleaved with the\n"
                        "bare exchange and the in-place probe; each call reads the settings files anew.\n",
                        library.c_str());
            std::printf("%-30s %9s %9s %9s %9s\n", "", "p50 (us)", "p99 (us)", "/bare p50", "/bare p99");
            auto line = [&](const char* name, const Column& c) {
                std::printf("%-30s %9.1f %9.1f %9.2f %9.2f\n", name, c.P50(), c.P99(), Ratio(c.P50(), b.P50()),
                            Ratio(c.P99(), b.P99()));
            };
            line("bare", b);
            line("in place (WaitTestConnect)", o);
            line("TestUpdateServer", t);
            line("TestUpdateServerReport", r);
            if (entryFailures > 0) {
                std::printf("  %d failed calls; last: %s\n", entryFailures, lastError.c_str());
                failures += entryFailures;
            }
        }

        std::printf("\nCalling thread's processor time while the probe waits for a server that answers after 500 ms\n");
        std::printf("%-6s %10s %12s %10s %s\n", "run", "wall (ms)", "thread CPU", "share", "result");
        TServerInfo info;
        info.ServerAddress = "127.0.0.1";
        info.ServerPortText = std::to_string(slow.Port());
        double wallSum = 0, cpuSum = 0;
        constexpr int kSlowRuns = 5;
        for (int run = 1; run <= kSlowRuns; ++run) {
            std::string message;
            const double cpu0 = ThreadCpuSeconds();
            const auto start = Clock::now();
            const bool ok = upcheck::WaitTestConnect(info, message, kTimeout);
            const double wall = Us(Clock::now() - start) / 1000.0;
            const double cpuMs = (ThreadCpuSeconds() - cpu0) * 1000.0;
            wallSum += wall;
            cpuSum += cpuMs;
            std::printf("%-6d %10.1f %9.3f ms %9.2f%% %s\n", run, wall, cpuMs, 100.0 * cpuMs / wall,
                        ok ? "answered" : message.c_str());
            if (!ok) ++failures;
        }
        std::printf("%-6s %10.1f %9.3f ms %9.2f%%\n", "total", wallSum, cpuSum, 100.0 * cpuSum / wallSum);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark stopped: %s\n", e.what());
        peers.StopAll();
        curl_global_cleanup();
        return 1;
    }
    peers.StopAll();
    curl_global_cleanup();
    if (failures > 0) std::printf("\n%d requests failed; their times are left out of the figures above\n", failures);
    return failures > 0 ? 1 : 0;
}
