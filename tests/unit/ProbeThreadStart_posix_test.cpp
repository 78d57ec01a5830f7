// A probe whose thread cannot be started: no new thread can be made (every
// new thread's stack is set larger than the address space, so the C library
// cannot map it and pthread_create fails with EAGAIN). The probe's worker
// (a waiter that pumps) and a name lookup (a probe on the calling thread)
// then fail as a connection that cannot be made: false, the system's message,
// cause ConnectFailed with the system's error text; nothing is sent. Of
// several probes at once, only the one whose worker has no thread fails so.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/FaultServer.h"
#include "connect/f_HttPTestConnect.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_MessagePump.h"
#include "platform/f_ScopedTransport.h"
#include "platform/f_Thread.h"

using namespace upcheck;
using upcheck::test::FaultServer;
using upcheck::test::ReplyWithStatus;

namespace {

// A gate that bodies wait at until it opens.
class TGate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FOpen = true;
        }
        FWake.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(FLock);
        FWake.wait(guard, [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FOpen = false;
};

// While it lives, a thread made with the default attributes cannot be made.
class TNoNewThreads {
public:
    TNoNewThreads() {
        pthread_attr_t attr;
        ::pthread_getattr_default_np(&FSaved);
        ::pthread_attr_init(&attr);
        Set = ::pthread_attr_setstacksize(&attr, std::size_t{1} << 62) == 0 && ::pthread_setattr_default_np(&attr) == 0;
        ::pthread_attr_destroy(&attr);
    }
    ~TNoNewThreads() {
        ::pthread_setattr_default_np(&FSaved);
        ::pthread_attr_destroy(&FSaved);
    }
    TNoNewThreads(const TNoNewThreads&) = delete;
    TNoNewThreads& operator=(const TNoNewThreads&) = delete;

    bool Set = false;

private:
    pthread_attr_t FSaved;
};

class TCountingTransport final : public IHttpTransport {
public:
    TProbeOutcome Head(const THttpRequest&, THttpCancel&) override {
        ++Calls;
        TProbeOutcome outcome;
        outcome.Cause = TProbeCause::Ok;
        outcome.Status = 204;
        return outcome;
    }
    int Calls = 0;
};

}  // namespace

TEST(ProbeThreadStartPosix, AProbeWhoseThreadCannotBeStartedFailsWithTheSystemsMessage) {
    FaultServer origin(ReplyWithStatus(204));
    // Parked threads would run the work without a new thread: keep them busy.
    TGate gate;
    std::vector<std::unique_ptr<TLibraryThread>> busy;
    while (ParkedLibraryThreads() > 0) busy.push_back(StartLibraryThread([&gate] { gate.Pass(); }));

    struct TCase {
        const char* Name;
        bool Pump;               // a pump callback: the probe runs on a worker
        const char* Address;     // a name is looked up on a thread of its own
    } cases[] = {
        {"worker", true, "127.0.0.1"},
        {"name lookup", false, "localhost"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCountingTransport counting;
        std::optional<ScopedMessagePumpCallback> pump;
        std::optional<ScopedHttpTransport> transport;
        if (c.Pump) {
            pump.emplace([] {});
            transport.emplace(counting);  // the real one for the lookup
        }
        TServerInfo server;
        server.ServerAddress = c.Address;
        server.ServerPortText = origin.PortText();
        std::string message = "unset";
        TProbeOutcome outcome;
        bool result = true;
        {
            TNoNewThreads noThreads;
            ASSERT_TRUE(noThreads.Set);
            result = WaitTestConnect(server, message, 3000, &outcome);
        }
        transport.reset();
        pump.reset();
        EXPECT_FALSE(result);
        EXPECT_EQ(message, "网络连接异常");
        EXPECT_EQ(outcome.Cause, TProbeCause::ConnectFailed);
        EXPECT_EQ(outcome.OsError, std::strerror(EAGAIN));
        EXPECT_EQ(counting.Calls, 0);
        EXPECT_EQ(origin.Accepted(), 0);
    }
    EXPECT_EQ(LiveProbeWorkers(), 0);

    // Threads can be made again: the same probes answer.
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", threads again");
        std::optional<ScopedMessagePumpCallback> pump;
        if (c.Pump) pump.emplace([] {});
        TServerInfo server;
        server.ServerAddress = c.Address;
        server.ServerPortText = origin.PortText();
        std::string message = "unset";
        EXPECT_TRUE(WaitTestConnect(server, message, 3000));
        EXPECT_EQ(message, "");
    }
    gate.Open();
    for (auto& thread : busy) thread->Join();
}

TEST(ProbeThreadStartPosix, OfSeveralProbesOnlyTheOneWithoutAThreadFailsTheOthersRunOn) {
    // Every parked thread busy, then exactly one parked: the first probe's
    // worker takes it; the second's needs a new thread, which cannot be made.
    TGate busyGate;
    std::vector<std::unique_ptr<TLibraryThread>> busy;
    while (ParkedLibraryThreads() > 0) busy.push_back(StartLibraryThread([&busyGate] { busyGate.Pass(); }));
    StartLibraryThread([] {})->Join();
    ASSERT_EQ(ParkedLibraryThreads(), 1);

    // The first request holds its thread until the waiter pumps, which it
    // does only once both workers are made: the second cannot reuse it.
    class THeldTransport final : public IHttpTransport {
    public:
        TGate Release;
        std::atomic<int> Calls{0};
        TProbeOutcome Head(const THttpRequest&, THttpCancel&) override {
            Calls.fetch_add(1);
            Release.Pass();
            TProbeOutcome outcome;
            outcome.Cause = TProbeCause::Ok;
            outcome.Status = 204;
            return outcome;
        }
    } held;
    SetHttpTransport(&held);
    SetMessagePumpCallback([&held] { held.Release.Open(); });
    TServerInfo server;
    server.ServerAddress = "127.0.0.1";
    server.ServerPortText = "80";
    const std::vector<TServerInfo> servers(2, server);
    std::vector<TProbeResult> results;
    {
        TNoNewThreads noThreads;
        ASSERT_TRUE(noThreads.Set);
        results = WaitTestConnects(servers, TProbeLimits(3000));
    }
    SetMessagePumpCallback({});
    SetHttpTransport(nullptr);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].Ok) << results[0].Outcome.Detail;
    EXPECT_EQ(results[0].Message, "");
    EXPECT_FALSE(results[1].Ok);
    EXPECT_EQ(results[1].Message, "网络连接异常");
    EXPECT_EQ(results[1].Outcome.Cause, TProbeCause::ConnectFailed);
    EXPECT_EQ(results[1].Outcome.OsError, std::strerror(EAGAIN));
    EXPECT_EQ(results[1].Outcome.Detail, "no thread could be started for the probe");
    EXPECT_EQ(held.Calls.load(), 1);
    EXPECT_EQ(LiveProbeWorkers(), 0);
    busyGate.Open();
    for (auto& thread : busy) thread->Join();
}
