// Latency of the timed probe against libcurl, through the same real peers, in
// one process; and the processor time the calling thread spends while the
// probe waits for a slow server. Reports figures only; nothing here passes or
// fails on a time.
//
//   probe_bench [--iterations N]      (default 200 per mode)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"
#include "platform/f_MessagePump.h"

namespace {

using upcheck::TServerInfo;
using upcheck::test::PeerKind;
using upcheck::test::PeerLogin;
using upcheck::test::PeerSet;
using Clock = std::chrono::steady_clock;

// Seconds for the probe's waiter, milliseconds for its connect and reads.
constexpr std::int32_t kTimeout = 5000;
constexpr int kWarmUp = 10;

struct Mode {
    const char* name;
    std::optional<PeerKind> proxy;
    std::uint8_t proxyType;
    bool login;
};

const Mode kModes[] = {
    {"direct", std::nullopt, upcheck::kProxyHttp, false},
    {"HTTP proxy (tinyproxy)", PeerKind::HttpProxy, upcheck::kProxyHttp, false},
    {"HTTP proxy + login (squid)", PeerKind::SquidLogin, upcheck::kProxyHttp, true},
    {"SOCKS 4 (dante)", PeerKind::Dante, upcheck::kProxySocks4, false},
    {"SOCKS 5 + login (microsocks)", PeerKind::Socks5Login, upcheck::kProxySocks5, true},
};

PeerLogin LoginFor(const Mode& mode) {
    return mode.proxyType == upcheck::kProxyHttp ? upcheck::test::HttpProxyPeerLogin()
                                                 : upcheck::test::SocksPeerLogin();
}

struct Target {
    TServerInfo info;
    std::string url;
    std::string proxy;  // "127.0.0.1:port", empty for direct
};

Target MakeTarget(PeerSet& peers, const Mode& mode, const std::string& action) {
    Target t;
    t.info.ServerAddress = "127.0.0.1";
    t.info.ServerPortText = peers.Get(PeerKind::Origin).PortText();
    t.info.ServerAction = action;
    t.url = "http://127.0.0.1:" + t.info.ServerPortText + "/" + action;
    if (mode.proxy) {
        t.info.UseProxy = true;
        t.info.ProxyType = mode.proxyType;
        t.info.ProxyHost = "127.0.0.1";
        t.info.ProxyPortText = peers.Get(*mode.proxy).PortText();
        t.proxy = "127.0.0.1:" + t.info.ProxyPortText;
        if (mode.login) {
            const PeerLogin login = LoginFor(mode);
            t.info.ProxyNeedsLogin = true;
            t.info.ProxyLoginName = login.User;
            t.info.ProxyLoginPassword = login.Password;
        }
    }
    return t;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One probe; the elapsed wall time in ms, or a negative value on failure.
double TimeOurs(const Target& t, std::string& error) {
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::WaitTestConnect(t.info, message, kTimeout);
    const double ms = Ms(Clock::now() - start);
    if (!ok) {
        error = message;
        return -1;
    }
    return ms;
}

// One probe on the worker path: a pump callback (here one that does nothing)
// makes the waiter hand the request to a worker thread and wait for it.
double TimeOursOnWorker(const Target& t, std::string& error) {
    upcheck::SetMessagePumpCallback([] {});
    const double ms = TimeOurs(t, error);
    upcheck::SetMessagePumpCallback({});
    return ms;
}

// The request alone, on the calling thread, without worker and waiter: shows
// how much of our time is the transport and how much the handover.
double TimeRequestOnly(const Target& t, std::string& error) {
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::HttpProbe(&t.info, message, kTimeout);
    const double ms = Ms(Clock::now() - start);
    if (!ok) {
        error = message;
        return -1;
    }
    return ms;
}

// One libcurl HEAD request with a fresh easy handle and the same proxy.
double TimeCurl(const Mode& mode, const Target& t, std::string& error) {
    const auto start = Clock::now();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "curl_easy_init failed";
        return -1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-anchor");
    curl_easy_setopt(curl, CURLOPT_PROXY, t.proxy.c_str());  // "" = no proxy, not the environment's
    PeerLogin login;
    if (mode.proxy) {
        long type = mode.proxyType == upcheck::kProxyHttp     ? CURLPROXY_HTTP
                    : mode.proxyType == upcheck::kProxySocks4 ? CURLPROXY_SOCKS4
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
    const double ms = Ms(Clock::now() - start);
    if (rc != CURLE_OK || status / 100 != 2) {
        error = std::string("curl: ") + curl_easy_strerror(rc) + ", status " + std::to_string(status);
        return -1;
    }
    return ms;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double rank = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// ---------------------------------------------------------------------------
// A server that reads a request head and answers 200 only after a delay.

class DelayedOrigin {
public:
    explicit DelayedOrigin(std::chrono::milliseconds delay) : delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("bind/listen 127.0.0.1:0");
        port_ = ntohs(addr.sin_port);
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
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(delay_);
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N]\n", argv[0]);
            return 2;
        }
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    PeerSet peers;
    int failures = 0;
    try {
        std::printf("Probe latency against libcurl (HEAD /status/200 on an nginx origin, 127.0.0.1)\n");
        std::printf("%d probes (WaitTestConnect) and %d libcurl requests per mode, interleaved; %d warm-up rounds\n"
                    "not counted. \"request\": HttpProbe alone on the calling thread (no worker, no waiter);\n"
                    "\"hand-off\": ours p50 minus request p50, what the waiter adds. Without a pump callback the\n"
                    "probe runs on the calling thread; \"worker\": the same probe with a pump callback installed,\n"
                    "which hands it to a worker thread, and that path's hand-off.\n\n",
                    iterations, iterations, kWarmUp);
        std::printf("%-30s %10s %10s %10s %10s %9s %9s %12s %9s %10s %9s\n", "mode", "ours p50", "ours p90",
                    "curl p50", "curl p90", "ratio p50", "ratio p90", "request p50", "hand-off", "worker p50",
                    "hand-off");
        std::printf("%-30s %10s %10s %10s %10s %9s %9s %12s %9s %10s %9s\n", "", "(ms)", "(ms)", "(ms)", "(ms)",
                    "ours/curl", "ours/curl", "(ms)", "(us)", "(ms)", "(us)");
        for (const Mode& mode : kModes) {
            const Target t = MakeTarget(peers, mode, "status/200");
            std::vector<double> ours, anchor, requestOnly, onWorker;
            int modeFailures = 0;
            std::string lastError;
            for (int i = -kWarmUp; i < iterations; ++i) {
                // Alternate which of the two goes first.
                double a = 0, b = 0;
                if (i % 2 == 0) {
                    a = TimeOurs(t, lastError);
                    b = TimeCurl(mode, t, lastError);
                } else {
                    b = TimeCurl(mode, t, lastError);
                    a = TimeOurs(t, lastError);
                }
                const double r = TimeRequestOnly(t, lastError);
                const double w = TimeOursOnWorker(t, lastError);
                if (a < 0 || b < 0 || r < 0 || w < 0) ++modeFailures;
                if (i < 0) continue;
                if (a >= 0) ours.push_back(a);
                if (b >= 0) anchor.push_back(b);
                if (r >= 0) requestOnly.push_back(r);
                if (w >= 0) onWorker.push_back(w);
            }
            const double o50 = Percentile(ours, 0.5), o90 = Percentile(ours, 0.9);
            const double c50 = Percentile(anchor, 0.5), c90 = Percentile(anchor, 0.9);
            const double r50 = Percentile(requestOnly, 0.5);
            const double w50 = Percentile(onWorker, 0.5);
            std::printf("%-30s %10.3f %10.3f %10.3f %10.3f %9.2f %9.2f %12.3f %9.1f %10.3f %9.1f\n", mode.name, o50,
                        o90, c50, c90, c50 > 0 ? o50 / c50 : 0.0, c90 > 0 ? o90 / c90 : 0.0, r50, (o50 - r50) * 1000.0,
                        w50, (w50 - r50) * 1000.0);
            if (modeFailures > 0) {
                std::printf("  %d failed requests in this mode; last: %s\n", modeFailures, lastError.c_str());
                failures += modeFailures;
            }
        }

        std::printf("\nCalling thread's processor time while the probe waits for a server that answers after 500 ms\n");
        std::printf("%-6s %10s %12s %10s %s\n", "run", "wall (ms)", "thread CPU", "share", "result");
        DelayedOrigin slow(std::chrono::milliseconds(500));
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
            const double wall = Ms(Clock::now() - start);
            const double cpu = (ThreadCpuSeconds() - cpu0) * 1000.0;
            wallSum += wall;
            cpuSum += cpu;
            std::printf("%-6d %10.1f %9.3f ms %9.2f%% %s\n", run, wall, cpu, 100.0 * cpu / wall,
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
