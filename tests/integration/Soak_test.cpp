// A long run of probes with mixed outcomes in one process: afterwards the
// process holds as many descriptors and threads as before and about as much
// memory. The figures are printed for the record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// 300 rounds of the seven outcomes on each of four threads: 8,400 probes,
// some seconds in either build.
constexpr int kRounds = 300;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr int kClientThreads = 4;
constexpr long kRssAllowance = 8L * 1024 * 1024;

struct Figures {
    int Fds;
    int Threads;
    long Rss;
};

// Threads the library keeps parked for later probes (platform/f_Thread.h)
// are not counted as leaked; every other thread is.
Figures Measure() { return {OpenDescriptorCount(), ThreadCount() - ParkedLibraryThreads(), ResidentBytes()}; }

// A port of 127.0.0.1 that refuses connections: bound, never listening, and
// kept so for as long as the object lives (no one else can take it).
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::string PortText() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

const std::string kAbnormal = "网络连接异常";
const std::string kTimedOut = "网络连接超时";

struct Outcome {
    const char* Name;
    TServerInfo Info;
    std::int32_t Timeout;
    bool Result;
    std::string Message;
};

TServerInfo Direct(const std::string& port) {
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = port;
    return info;
}

}  // namespace

TEST(Soak, MixedProbesLeaveDescriptorsThreadsAndMemoryAsTheyWere) {
    // The servers keep no record of the requests: that would grow with the run.
    auto unrecorded = [](FaultBehaviour b) {
        b.KeepRequests = false;
        return b;
    };
    FaultServer ok(unrecorded(ReplyWithStatus(200)));
    FaultServer notFound(unrecorded(ReplyWithStatus(404)));
    FaultServer silent(unrecorded(Behaviour(FaultAction::Silence)));
    FaultServer reset(unrecorded(Behaviour(FaultAction::Reset)));
    FaultSocksProxy socks(SocksOptions(5, SocksFault::None, SocksLogin{"soak", "soak-pass"}));
    RefusingPort refused;

    TServerInfo viaSocks = Direct(ok.PortText());
    viaSocks.UseProxy = true;
    viaSocks.ProxyType = kProxySocks5;
    viaSocks.ProxyHost = "127.0.0.1";
    viaSocks.ProxyPortText = socks.PortText();
    viaSocks.ProxyNeedsLogin = true;
    viaSocks.ProxyLoginName = "soak";
    viaSocks.ProxyLoginPassword = "soak-pass";

    const std::vector<Outcome> outcomes = {
        {"success", Direct(ok.PortText()), 3000, true, ""},
        {"404", Direct(notFound.PortText()), 3000, false, "目标地址无法到达"},
        {"refused", Direct(refused.PortText()), 3000, false, kAbnormal},
        // T = 20: 20 ms for the reply head, 20 s for the waiter.
        {"read time-out", Direct(silent.PortText()), 20, false, kTimedOut},
        {"SOCKS 5 with login", viaSocks, 3000, true, ""},
        {"reset", Direct(reset.PortText()), 3000, false, kAbnormal},
        // T = 0: the waiter gives up at once and cancels its worker.
        {"given up", Direct(silent.PortText()), 0, false, kAbnormal},
    };
    const std::size_t kinds = outcomes.size();
    std::vector<std::atomic<int>> wrong(kinds);
    std::atomic<int> probes{0};

    // Each client thread goes through the outcomes in turn, `rounds` times.
    auto run = [&](int rounds) {
        std::vector<std::thread> clients;
        for (int t = 0; t < kClientThreads; ++t) {
            clients.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) {
                    for (std::size_t k = 0; k < kinds; ++k) {
                        const Outcome& o = outcomes[(k + static_cast<std::size_t>(t)) % kinds];
                        std::string message = "unset";
                        const bool result = WaitTestConnect(o.Info, message, o.Timeout);
                        probes.fetch_add(1);
                        if (result != o.Result || message != o.Message) wrong[&o - outcomes.data()].fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& c : clients) c.join();
    };
    // Waits until the workers given up on and every server connection have ended.
    auto settle = [&] {
        const auto end = SteadyClock::now() + std::chrono::seconds(20);
        while (SteadyClock::now() < end &&
               (LiveProbeWorkers() != 0 || ok.LiveConnections() + notFound.LiveConnections() +
                                                   silent.LiveConnections() + reset.LiveConnections() +
                                                   socks.LiveConnections() != 0))
            std::this_thread::sleep_for(milliseconds(10));
        std::this_thread::sleep_for(milliseconds(200));  // for the reaping of ended server threads
    };

    // A warm-up brings the allocator, the resolver and the server threads to
    // their working state; the baseline is taken after it.
    run(2);
    settle();
    const int warmUp = probes.exchange(0);
    const Figures before = Measure();

    const auto start = SteadyClock::now();
    run(kRounds);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    settle();
    const Figures after = Measure();
    const int total = probes.load();

    std::printf("soak: %d probes (%d kinds, %d client threads, %d warm-up) in %.1f s%s\n", total,
                static_cast<int>(kinds), kClientThreads, warmUp, seconds, kSanitized ? " [sanitizer build]" : "");
    std::printf("soak: fds %d -> %d, threads %d -> %d, RSS %.2f MiB -> %.2f MiB (%+.2f MiB)\n", before.Fds,
                after.Fds, before.Threads, after.Threads, before.Rss / 1048576.0, after.Rss / 1048576.0,
                (after.Rss - before.Rss) / 1048576.0);
    for (std::size_t k = 0; k < kinds; ++k) {
        EXPECT_EQ(wrong[k].load(), 0) << outcomes[k].Name << ": wrong result or message";
    }
    EXPECT_EQ(total, kRounds * kClientThreads * static_cast<int>(kinds));
    EXPECT_GE(total, 2000);
    EXPECT_EQ(LiveProbeWorkers(), 0);
    EXPECT_EQ(after.Fds, before.Fds) << "descriptors leaked";
    EXPECT_EQ(after.Threads, before.Threads) << "threads leaked";
    EXPECT_LE(ParkedLibraryThreads(), 4) << "more parked threads than the pool keeps";
    // The sanitizer keeps freed memory in quarantine: its RSS says nothing
    // about leaks (its leak checker does).
    if (!kSanitized) {
        EXPECT_LT(after.Rss - before.Rss, kRssAllowance) << "resident memory grew";
    }
    RecordProperty("probes", total);
    RecordProperty("fds_before", before.Fds);
    RecordProperty("fds_after", after.Fds);
    RecordProperty("threads_before", before.Threads);
    RecordProperty("threads_after", after.Threads);
    RecordProperty("rss_before", std::to_string(before.Rss));
    RecordProperty("rss_after", std::to_string(after.Rss));
}
