// Library threads on POSIX: a thread whose body has ended parks and runs the
// next body; Join waits for the body and its captures; at most four park;
// a forked child starts bodies on threads of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ProcessFacts.h"
#include "platform/f_Thread.h"

using namespace upcheck;
using upcheck::test::ThreadCount;
using namespace std::chrono_literals;

namespace {

// Runs `body` on a library thread and joins it.
void RunAndJoin(std::function<void()> body) {
    std::unique_ptr<TLibraryThread> thread = StartLibraryThread(std::move(body));
    thread->Join();
    EXPECT_FALSE(thread->Joinable());
}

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

TEST(LibraryThreadPosix, OneBodyAfterAnotherRunsOnTheParkedThreadAndMakesNoNewThread) {
    RunAndJoin([] {});  // leaves one thread parked, if none was
    const int threads = ThreadCount();
    const int parked = ParkedLibraryThreads();
    ASSERT_GE(parked, 1);
    std::vector<std::thread::id> ran;
    for (int i = 0; i < 20; ++i) {
        std::thread::id id;
        RunAndJoin([&id] { id = std::this_thread::get_id(); });
        ran.push_back(id);
        // Counted as parked again by the time Join returns.
        EXPECT_EQ(ParkedLibraryThreads(), parked) << i;
        EXPECT_EQ(ThreadCount(), threads) << i;
    }
    for (const std::thread::id& id : ran) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, ran.front()) << "a body one after another ran on a thread other than the parked one";
    }
}

TEST(LibraryThreadPosix, JoinReturnsOnceTheBodyAndItsCapturesAreGone) {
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
            std::this_thread::sleep_for(50ms);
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
TEST(LibraryThreadPosix, EndedIsRaisedOnceTheCapturesAreGoneAndTheThreadIsParked) {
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
            while (!release.load()) std::this_thread::sleep_for(1ms);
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

TEST(LibraryThreadPosix, IsCurrentOnlyOnTheThreadWhileItRunsTheBody) {
    std::mutex lock;
    TLibraryThread* handle = nullptr;
    TGate started;
    std::atomic<int> insideSaid{-1};
    std::unique_ptr<TLibraryThread> thread = StartLibraryThread([&] {
        started.Pass();
        std::lock_guard<std::mutex> guard(lock);
        insideSaid = handle->IsCurrent() ? 1 : 0;
    });
    {
        std::lock_guard<std::mutex> guard(lock);
        handle = thread.get();
    }
    EXPECT_FALSE(thread->IsCurrent());
    started.Open();
    thread->Join();
    EXPECT_EQ(insideSaid.load(), 1);
    // The same parked thread runs a later body for another handle.
    std::unique_ptr<TLibraryThread> later = StartLibraryThread([&] {
        std::lock_guard<std::mutex> guard(lock);
        insideSaid = handle->IsCurrent() ? 1 : 0;
    });
    later->Join();
    EXPECT_EQ(insideSaid.load(), 0) << "a finished handle still claims the thread";
}

TEST(LibraryThreadPosix, BodiesAtOnceGetThreadsOfTheirOwnAndAtMostFourPark) {
    constexpr int kBodies = 8;
    const int others = ThreadCount() - ParkedLibraryThreads();
    TGate gate;
    std::atomic<int> waiting{0};
    std::mutex idsLock;
    std::vector<std::thread::id> ids;
    std::vector<std::unique_ptr<TLibraryThread>> threads;
    for (int i = 0; i < kBodies; ++i) {
        threads.push_back(StartLibraryThread([&] {
            {
                std::lock_guard<std::mutex> guard(idsLock);
                ids.push_back(std::this_thread::get_id());
            }
            waiting.fetch_add(1);
            gate.Pass();
        }));
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (waiting.load() < kBodies && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), kBodies) << "bodies started at once did not all run at once";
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
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
    }
    // The detached ones park or leave on their own: four park, the rest leave.
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while ((ParkedLibraryThreads() < 4 || ThreadCount() - ParkedLibraryThreads() != others) &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ParkedLibraryThreads(), 4);
    EXPECT_EQ(ThreadCount() - ParkedLibraryThreads(), others) << "threads beyond the four parked did not leave";
}

TEST(LibraryThreadPosix, AForkedChildRunsBodiesOnThreadsOfItsOwn) {
    RunAndJoin([] {});  // the parent has a parked thread the child lacks
    ASSERT_GE(ParkedLibraryThreads(), 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);  // a body handed to a thread the child lacks would never run
        std::atomic<bool> ran{false};
        try {
            std::unique_ptr<TLibraryThread> thread = StartLibraryThread([&ran] { ran = true; });
            thread->Join();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(ran.load() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
