// What the worker path adds to a probe on Windows, under Wine against the
// real peers of the peers fixture (UPCHECK_PEERS_FILE). On Windows the
// waiter always has window messages to keep flowing, so every probe of
// WaitTestConnect runs on a library thread while the calling thread waits;
// HttpProbe runs the same request on the calling thread. Per mode, the two
// interleaved: their medians, the ratio worker/in place, and the hand-off
// (worker p50 minus in-place p50), with the library threads parked after the
// run. Figures only; nothing here passes or fails on a time. Under Wine the
// absolute times are Wine's, so compare ratios, or the hand-off of two
// builds run one after the other on the same peers.
//
//   upcheck_handoff_bench [--iterations N]     (default 300 per mode)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"
#include "platform/f_Thread.h"

namespace {

using upcheck::TServerInfo;
using upcheck::test::PeerKind;
using upcheck::test::PeerLogin;
using upcheck::test::PeerSet;
using Clock = std::chrono::steady_clock;

// Seconds for the waiter, milliseconds per phase for the request.
constexpr std::int32_t kTimeout = 5000;
constexpr int kWarmUp = 20;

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

TServerInfo MakeTarget(PeerSet& peers, const Mode& mode) {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = peers.Get(PeerKind::Origin).PortText();
    info.ServerAction = "status/200";
    if (mode.proxy) {
        info.UseProxy = true;
        info.ProxyType = mode.proxyType;
        info.ProxyHost = "127.0.0.1";
        info.ProxyPortText = peers.Get(*mode.proxy).PortText();
        if (mode.login) {
            const PeerLogin login = mode.proxyType == upcheck::kProxyHttp ? upcheck::test::HttpProxyPeerLogin()
                                                                          : upcheck::test::SocksPeerLogin();
            info.ProxyNeedsLogin = true;
            info.ProxyLoginName = login.User;
            info.ProxyLoginPassword = login.Password;
        }
    }
    return info;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One probe through the waiter (the worker path); ms, or negative on failure.
double TimeOnWorker(const TServerInfo& info, std::string& error) {
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::WaitTestConnect(info, message, kTimeout);
    const double ms = Ms(Clock::now() - start);
    if (!ok) error = message;
    return ok ? ms : -1;
}

// The same request on the calling thread, without worker and waiter.
double TimeInPlace(const TServerInfo& info, std::string& error) {
    std::string message;
    const auto start = Clock::now();
    const bool ok = upcheck::HttpProbe(&info, message, kTimeout);
    const double ms = Ms(Clock::now() - start);
    if (!ok) error = message;
    return ok ? ms : -1;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N]\n", argv[0]);
            return 2;
        }
    }
    PeerSet peers;
    int failures = 0;
    std::printf("Worker path against in place, HEAD /status/200 on the nginx origin (127.0.0.1), %d probes of each\n"
                "per mode, interleaved, after %d warm-up rounds. \"worker\": WaitTestConnect (a library thread runs\n"
                "the request while the caller waits); \"in place\": HttpProbe on the calling thread; hand-off:\n"
                "worker p50 minus in-place p50.\n\n",
                iterations, kWarmUp);
    std::printf("%-30s %12s %12s %10s %10s %8s\n", "mode", "worker p50", "in place p50", "ratio", "hand-off", "parked");
    std::printf("%-30s %12s %12s %10s %10s %8s\n", "", "(ms)", "(ms)", "w/i", "(us)", "after");
    try {
        for (const Mode& mode : kModes) {
            const TServerInfo info = MakeTarget(peers, mode);
            std::vector<double> worker, inPlace;
            int modeFailures = 0;
            std::string lastError;
            for (int i = -kWarmUp; i < iterations; ++i) {
                double w = 0, p = 0;
                if (i % 2 == 0) {
                    w = TimeOnWorker(info, lastError);
                    p = TimeInPlace(info, lastError);
                } else {
                    p = TimeInPlace(info, lastError);
                    w = TimeOnWorker(info, lastError);
                }
                if (w < 0 || p < 0) ++modeFailures;
                if (i < 0) continue;
                if (w >= 0) worker.push_back(w);
                if (p >= 0) inPlace.push_back(p);
            }
            const double w50 = Median(worker), p50 = Median(inPlace);
            std::printf("%-30s %12.3f %12.3f %10.2f %10.1f %8d\n", mode.name, w50, p50, p50 > 0 ? w50 / p50 : 0.0,
                        (w50 - p50) * 1000.0, upcheck::ParkedLibraryThreads());
            if (modeFailures > 0) {
                std::printf("  %d failed probes in this mode; last: %s\n", modeFailures, lastError.c_str());
                failures += modeFailures;
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark stopped: %s\n", e.what());
        return 1;
    }
    if (failures > 0) std::printf("\n%d probes failed; their times are left out of the figures above\n", failures);
    return failures > 0 ? 1 : 0;
}
