// Library threads on Windows: a thread whose body has ended parks and runs
// the next body; Join waits for the body and its captures; at most four
// park; a parked thread that gets no body for its idle time (ten seconds)
// ends, also while other parked threads are taken at that moment. Threads
// are counted with Toolhelp32.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/f_Thread.h"

using namespace upcheck;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A parked thread's idle time (platform/f_Thread.h).
constexpr auto kParkedIdle = 10s;

int ThreadCount() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

// Polls until `done` holds or `bound` has passed; true when it holds.
template <class TDone>
bool WaitUntil(TDone done, Clock::duration bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= end) return false;
        ::Sleep(5);
    }
    return true;
}

// Runs `body` on a library thread and joins it.
void RunAndJoin(std::function<void()> body) {
    std::unique_ptr<TLibraryThread> thread = StartLibraryThread(std::move(body));
    thread->Join();
    EXPECT_FALSE(thread->Joinable());
}

// A gate that bodies wait at until it opens (a manual-reset event).
class TGate {
public:
    TGate() : FEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TGate() { ::CloseHandle(FEvent); }
    void Open() { ::SetEvent(FEvent); }
    void Pass() { ::WaitForSingleObject(FEvent, INFINITE); }

private:
    HANDLE FEvent;
};

// Starts `count` bodies that all wait at once, then lets them end: four
// threads park at about the same moment. Returns the threads' ids.
std::set<DWORD> RunAtOnce(int count) {
    TGate gate;
    std::atomic<int> waiting{0};
    std::vector<DWORD> ids(count);
    std::vector<std::unique_ptr<TLibraryThread>> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(StartLibraryThread([&, i] {
            ids[i] = ::GetCurrentThreadId();
            waiting.fetch_add(1);
            gate.Pass();
        }));
    }
    EXPECT_TRUE(WaitUntil([&] { return waiting.load() == count; }, 10s))
        << "bodies started at once did not all run at once";
    gate.Open();
    for (auto& thread : threads) thread->Join();
    return std::set<DWORD>(ids.begin(), ids.end());
}

TEST(LibraryThreadWin32, OneBodyAfterAnotherRunsOnTheParkedThreadAndMakesNoNewThread) {
    RunAndJoin([] {});  // leaves one thread parked, if none was
    const int threads = ThreadCount();
    const int parked = ParkedLibraryThreads();
    ASSERT_GE(parked, 1);
    std::vector<DWORD> ran;
    for (int i = 0; i < 20; ++i) {
        DWORD id = 0;
        RunAndJoin([&id] { id = ::GetCurrentThreadId(); });
        ran.push_back(id);
        // Counted as parked again by the time Join returns.
        EXPECT_EQ(ParkedLibraryThreads(), parked) << i;
        EXPECT_EQ(ThreadCount(), threads) << i;
    }
    for (const DWORD id : ran) {
        EXPECT_NE(id, ::GetCurrentThreadId());
        EXPECT_EQ(id, ran.front()) << "a body one after another ran on a thread other than the parked one";
    }
}

TEST(LibraryThreadWin32, JoinReturnsOnceTheBodyAndItsCapturesAreGone) {
    struct TFlag {
        std::atomic<bool>* Destroyed;
        ~TFlag() { Destroyed->store(true); }
    };
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "body throws" : "body returns");
        std::atomic<bool> destroyed{false};
        std::atomic<bool> bodyEnded{false};
        // Made in place: a temporary flag would set `destroyed` as it goes.
        std::shared_ptr<TFlag> capture(new TFlag{&destroyed});
        ASSERT_FALSE(destroyed.load());
        std::unique_ptr<TLibraryThread> thread = StartLibraryThread([capture, &bodyEnded, throws] {
            ::Sleep(50);
            bodyEnded = true;
            if (throws) throw std::runtime_error("body failed");
        });
        capture.reset();  // the body's copy is now the last
        EXPECT_TRUE(thread->Joinable());
        thread->Join();
        EXPECT_TRUE(bodyEnded.load());
        EXPECT_TRUE(destroyed.load()) << "Join returned before the body's captures were destroyed";
    }
}

// A waiter that sleeps on Ended is woken once the thread has nothing left to
// do for the body: the body's captures are gone, the thread is counted as
// parked, and Join returns without waiting.
TEST(LibraryThreadWin32, EndedIsRaisedOnceTheCapturesAreGoneAndTheThreadIsParked) {
    struct TFlag {
        std::atomic<bool>* Destroyed;
        ~TFlag() { Destroyed->store(true); }
    };
    RunAndJoin([] {});  // leaves one thread parked, if none was
    const int parked = ParkedLibraryThreads();
    ASSERT_GE(parked, 1);
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> destroyed{false};
        std::atomic<bool> release{false};
        std::shared_ptr<TFlag> capture(new TFlag{&destroyed});
        std::unique_ptr<TLibraryThread> thread = StartLibraryThread([capture, &release] {
            while (!release.load()) ::Sleep(1);
        });
        capture.reset();  // the body's copy is now the last
        // The parked thread took the body: one fewer parked while it runs.
        const int during = ParkedLibraryThreads();
        EXPECT_LT(during, parked) << i;
        EXPECT_FALSE(thread->Ended().WaitFor(std::chrono::milliseconds(20))) << "raised while the body runs, " << i;
        EXPECT_FALSE(thread->Ended().IsRaised()) << i;
        release = true;
        ASSERT_TRUE(thread->Ended().WaitFor(std::chrono::milliseconds(10000))) << i;
        // Read before Join: they hold at the moment the waiter wakes.
        EXPECT_TRUE(destroyed.load()) << "raised before the body's captures were destroyed, " << i;
        EXPECT_EQ(ParkedLibraryThreads(), during + 1) << "raised before the thread was parked again, " << i;
        EXPECT_TRUE(thread->Joinable());
        thread->Join();
        EXPECT_FALSE(thread->Joinable());
    }
}

TEST(LibraryThreadWin32, IsCurrentOnlyOnTheThreadWhileItRunsTheBody) {
    std::atomic<TLibraryThread*> handle{nullptr};
    std::atomic<int> insideSaid{-1};
    std::unique_ptr<TLibraryThread> thread = StartLibraryThread([&] {
        while (handle.load() == nullptr) ::Sleep(1);
        insideSaid = handle.load()->IsCurrent() ? 1 : 0;
    });
    EXPECT_FALSE(thread->IsCurrent());
    handle = thread.get();
    thread->Join();
    EXPECT_EQ(insideSaid.load(), 1);
    // The same parked thread runs a later body for another handle.
    std::unique_ptr<TLibraryThread> later = StartLibraryThread([&] { insideSaid = handle.load()->IsCurrent() ? 1 : 0; });
    later->Join();
    EXPECT_EQ(insideSaid.load(), 0) << "a finished handle still claims the thread";
}

TEST(LibraryThreadWin32, BodiesAtOnceGetThreadsOfTheirOwnAndAtMostFourPark) {
    constexpr int kBodies = 8;
    const int others = ThreadCount() - ParkedLibraryThreads();
    TGate gate;
    std::atomic<int> waiting{0};
    std::vector<DWORD> ids(kBodies);
    std::vector<std::unique_ptr<TLibraryThread>> threads;
    for (int i = 0; i < kBodies; ++i) {
        threads.push_back(StartLibraryThread([&, i] {
            ids[i] = ::GetCurrentThreadId();
            waiting.fetch_add(1);
            gate.Pass();
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kBodies; }, 10s))
        << "bodies started at once did not all run at once";
    EXPECT_EQ(ParkedLibraryThreads(), 0);
    gate.Open();
    // Joined and detached alike.
    for (int i = 0; i < kBodies; ++i) {
        if (i % 2 == 0) {
            threads[i]->Join();
        } else {
            threads[i]->Detach();
        }
    }
    EXPECT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kBodies));
    // The detached ones park or leave on their own: four park, the rest leave.
    WaitUntil([&] { return ParkedLibraryThreads() == 4 && ThreadCount() - ParkedLibraryThreads() == others; }, 5s);
    EXPECT_EQ(ParkedLibraryThreads(), 4);
    EXPECT_EQ(ThreadCount() - ParkedLibraryThreads(), others) << "threads beyond the four parked did not leave";
}

TEST(LibraryThreadWin32, ParkedThreadsEndAfterTheirIdleTimeWhileAnotherIsTaken) {
    const int others = ThreadCount() - ParkedLibraryThreads();
    // Four threads park at about the same moment.
    const auto parkedAt = Clock::now();
    const std::set<DWORD> four = RunAtOnce(8);
    ASSERT_EQ(ParkedLibraryThreads(), 4);
    // Around the moment their idle time ends, bodies one after another take
    // a parked thread while the others leave the pool: every body runs, on
    // one of the four.
    std::this_thread::sleep_until(parkedAt + kParkedIdle - 100ms);
    const auto until = Clock::now() + 300ms;
    int bodies = 0, onTheFour = 0;
    while (Clock::now() < until) {
        DWORD id = 0;
        RunAndJoin([&id] { id = ::GetCurrentThreadId(); });
        ++bodies;
        if (four.count(id) == 1) ++onTheFour;
    }
    EXPECT_GT(bodies, 0);
    EXPECT_EQ(onTheFour, bodies) << "a body ran on a new thread while one of the four was still parked";
    // The three not taken end; the one taken parks again.
    EXPECT_TRUE(WaitUntil([&] { return ParkedLibraryThreads() == 1 && ThreadCount() == others + 1; }, 30s))
        << ParkedLibraryThreads() << " parked, " << ThreadCount() - others << " threads besides the test's";
    // Then that one too ends after its idle time.
    EXPECT_TRUE(WaitUntil([&] { return ParkedLibraryThreads() == 0 && ThreadCount() == others; }, 60s))
        << ParkedLibraryThreads() << " parked, " << ThreadCount() - others << " threads besides the test's";
    // And a later body starts a new thread, which parks.
    RunAndJoin([] {});
    EXPECT_EQ(ParkedLibraryThreads(), 1);
}

}  // namespace
