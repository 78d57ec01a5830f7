// Library threads on POSIX. The shared library is never unmapped (linked
// -z nodelete), so nothing more keeps its code in place.
//
// A thread whose body has ended parks, up to kMaxParked of them, and runs the
// next body started: a probe then costs its thread one wake-up instead of a
// thread's start and end (a clone, a stack whose pages fault in again, and
// the wake-up of the joiner at the thread's exit), which is most of what the
// worker adds to a probe on loopback. Parked threads outlive the call that
// last used them; they wait on state that is never destroyed (the pool and
// its lock are allocated once and left to the process's end, so the
// library's static objects may go while they wait) and they run nothing but
// this file's loop. Process exit ends them where they wait.
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {

constexpr std::size_t kMaxParked = 4;

// One body's run, shared by its handle and the thread that runs it.
struct TRun {
    std::function<void()> Body;
    std::mutex Lock;
    std::condition_variable Ended;
    std::thread::id Runner;  // set by the thread before the body runs
    bool Finished = false;   // the body has returned and its captures are gone
    TDoneSignal EndSignal;   // raised after Finished is set, the thread's last act for the run
};

// A parked thread's place, shared by the thread and a starter that took it
// from the pool: the starter hands over the next run and wakes the thread
// outside every lock, so the thread does not wake only to wait for a lock.
struct TParked {
    std::mutex Lock;
    std::condition_variable Wake;
    std::shared_ptr<TRun> Next;
};

// The parked threads' places in a fixed array: parking and taking a parked
// thread allocate nothing, so a thread whose body has ended never fails
// for want of memory.
struct TPool {
    std::mutex Lock;
    std::array<std::shared_ptr<TParked>, kMaxParked> Parked;  // [0, Count); the most recently parked last
    std::size_t Count = 0;
    // False when the fork handlers could not be installed: a forked child
    // could then hand work to threads it does not have, so no thread parks.
    bool MayPark = false;
};

// Trivially destructible, read by tests at any moment.
std::atomic<int> gParked{0};

void ForgetParkedInChild();

TPool& Pool() {
    // Never destroyed: parked threads wait on it until the process ends.
    static TPool* const pool = [] {
        TPool* made = new TPool;
        // A forked child has none of the parent's threads: it must not hand
        // work to them. The lock is held across the fork so that the child's
        // copy is consistent.
        made->MayPark = ::pthread_atfork([] { Pool().Lock.lock(); }, [] { Pool().Lock.unlock(); },
                                         [] {
                                             ForgetParkedInChild();
                                             Pool().Lock.unlock();
                                         }) == 0;
        return made;
    }();
    return *pool;
}

void ForgetParkedInChild() {
    // The parked threads are the parent's; the child's copy of their places
    // is dropped without being freed (another thread's lock may be copied held).
    new (&Pool().Parked) std::array<std::shared_ptr<TParked>, kMaxParked>();
    Pool().Count = 0;
    gParked.store(0, std::memory_order_relaxed);
}

// The loop of a library thread. Everything it needs beyond the body was
// allocated by its starter (`self`, its place in the pool), and the loop
// itself allocates nothing, so nothing but the body can fail here, and the
// body's failures are swallowed: no failure ends the process from this thread.
void RunPooled(std::shared_ptr<TRun> run, std::shared_ptr<TParked> self) noexcept {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(run->Lock);
            run->Runner = std::this_thread::get_id();
        }
        try {
            run->Body();
        } catch (...) {
        }
        run->Body = nullptr;  // everything the body captured goes before its end is told
        bool park = false;
        {
            std::lock_guard<std::mutex> guard(Pool().Lock);
            if (Pool().MayPark && Pool().Count < kMaxParked) {
                // Counted as parked before the end is told: whoever has
                // joined the run finds this thread counted.
                Pool().Parked[Pool().Count++] = self;
                gParked.fetch_add(1, std::memory_order_relaxed);
                park = true;
            }
        }
        {
            std::lock_guard<std::mutex> guard(run->Lock);
            run->Finished = true;
        }
        run->Ended.notify_all();
        // The one wake-up of a waiter, once nothing of the run is left to do:
        // the thread holds the run until it has been raised.
        run->EndSignal.Raise();
        run.reset();
        if (!park) return;
        std::unique_lock<std::mutex> guard(self->Lock);
        self->Wake.wait(guard, [&] { return self->Next != nullptr; });
        run = std::move(self->Next);
    }
}

class TPooledThread final : public TLibraryThread {
public:
    explicit TPooledThread(std::shared_ptr<TRun> run) : FRun(std::move(run)) {}
    void Join() override {
        std::unique_lock<std::mutex> guard(FRun->Lock);
        FRun->Ended.wait(guard, [this] { return FRun->Finished; });
        FJoinable = false;
    }
    void Detach() override { FJoinable = false; }
    bool IsCurrent() const override {
        std::lock_guard<std::mutex> guard(FRun->Lock);
        return !FRun->Finished && FRun->Runner == std::this_thread::get_id();
    }
    bool Joinable() const override { return FJoinable; }
    TDoneSignal& Ended() override { return FRun->EndSignal; }

private:
    std::shared_ptr<TRun> FRun;
    bool FJoinable = true;
};

}  // namespace

std::unique_ptr<TLibraryThread> StartLibraryThread(std::function<void()> body) {
    auto run = std::make_shared<TRun>();
    run->Body = std::move(body);
    auto handle = std::make_unique<TPooledThread>(run);
    std::shared_ptr<TParked> parked;
    {
        std::lock_guard<std::mutex> guard(Pool().Lock);
        if (Pool().Count > 0) {
            parked = std::move(Pool().Parked[--Pool().Count]);
            gParked.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    if (!parked) {
        // A new thread, with its place in the pool made here, where a failure
        // reaches the caller: std::bad_alloc, or std::system_error when no
        // thread can be made.
        auto place = std::make_shared<TParked>();
        std::thread(RunPooled, std::move(run), std::move(place)).detach();
        return handle;
    }
    {
        std::lock_guard<std::mutex> guard(parked->Lock);
        parked->Next = std::move(run);
    }
    parked->Wake.notify_one();
    return handle;
}

int ParkedLibraryThreads() { return gParked.load(std::memory_order_relaxed); }

}  // namespace upcheck
