// Library threads on Windows.
//
// A thread whose body has ended parks, up to kMaxParked of them, and runs the
// next body started: the waiter of a Windows host always has window messages
// to keep flowing, so every probe runs on a library thread, and a thread's
// creation and end (the system's thread attach and detach of every loaded
// module on the way, under the loader lock) cost a probe on loopback more
// than its request. A parked thread that gets no body for kParkedIdle ends.
//
// Unloading. Each thread holds a reference to the module that contains this
// code, taken by its starter before the thread is made and given back by
// FreeLibraryAndExitThread as the thread's very last act, parked or not. The
// DLL also pins itself at the first call of an entry (KeepLibraryLoaded), and
// only the entries start threads; so a host's FreeLibrary never unmaps code
// that a thread still runs or waits in, and should the pin have failed, the
// DLL goes when its last thread has run out its idle time. In a program that
// links this code directly the module is the program itself, which is never
// unloaded, and no reference is taken.
//
// The end of the process. ExitProcess stops every other thread where it is
// (a parked one in its wait, perhaps one holding the pool's lock) and then
// runs the DLL's process detach under the loader lock: nothing there waits
// for a library thread or touches the pool. The pool is a slim reader/writer
// lock and a fixed array in storage that is never destroyed, so no static
// destructor of the runtime's frees or locks anything of a stopped thread. A
// parked thread waits in SleepConditionVariableSRW on that lock: it holds
// neither the loader lock nor the heap's, nor a use of the socket layer (the
// body's own uses end with the body).
//
// Memory. Everything a thread needs is allocated by its starter: the run's
// state and its handle before a parked thread is taken or a new one made, the
// thread's place in the pool before CreateThread. Once the body has been
// handed over nothing allocates, so a start that fails has not run the body,
// and a thread that runs it fails for nothing of its own. No thread-local
// variables: the runtime's emulated TLS allocates on a thread's first use.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {

constexpr std::size_t kMaxParked = 4;
// How long a parked thread waits for a body before it ends: long enough for
// the probes of one call and the calls of a burst to share threads, short
// enough that an idle host keeps none of them for long.
constexpr ULONGLONG kParkedIdleMs = 10'000;

// One body's run, shared by its handle and the thread that runs it.
struct TRun {
    std::function<void()> Body;
    SRWLOCK Lock = SRWLOCK_INIT;
    CONDITION_VARIABLE Ended = CONDITION_VARIABLE_INIT;
    DWORD Runner = 0;       // set by the thread before the body runs
    bool Finished = false;  // the body has returned and its captures are gone
    TDoneSignal EndSignal;  // raised after Finished is set, the thread's last act for the run
};

// A library thread's place, shared by the thread, the pool while it is
// parked, and a starter that takes it from the pool to hand it the next run.
struct TPlace {
    CONDITION_VARIABLE Wake = CONDITION_VARIABLE_INIT;
    std::shared_ptr<TRun> Next;  // under the pool's lock
    HMODULE Module = nullptr;    // the reference the thread gives back, if any
};

// The parked threads' places in a fixed array: parking and taking a parked
// thread allocate nothing.
struct TPool {
    SRWLOCK Lock = SRWLOCK_INIT;
    std::array<std::shared_ptr<TPlace>, kMaxParked> Parked;  // [0, Count); the most recently parked last
    std::size_t Count = 0;
};

TPool& Pool() {
    // Never destroyed: stopped threads may have left it in any state at the
    // end of the process, and nothing may free what they hold.
    alignas(TPool) static unsigned char storage[sizeof(TPool)];
    static TPool* const pool = new (storage) TPool;
    return *pool;
}

// Trivially destructible, read by tests at any moment.
std::atomic<int> gParked{0};

// What a new thread owns from its start on.
struct TThreadStart {
    std::shared_ptr<TRun> Run;
    std::shared_ptr<TPlace> Self;
};

// Waits, parked, for the next run; empty once the thread has waited
// kParkedIdleMs for none and has left the pool. REQUIRES: `self` is in the
// pool, and the pool's lock is held (it is held again on return).
std::shared_ptr<TRun> AwaitNext(TPool& pool, TPlace& self) noexcept {
    const ULONGLONG idleEnd = ::GetTickCount64() + kParkedIdleMs;
    while (self.Next == nullptr) {
        const ULONGLONG now = ::GetTickCount64();
        if (now < idleEnd) {
            ::SleepConditionVariableSRW(&self.Wake, &pool.Lock, static_cast<DWORD>(idleEnd - now), 0);
            continue;
        }
        // Idle for long enough. A starter takes a place from the pool and
        // hands it its run under this lock, so a place no longer in the pool
        // has its run already.
        for (std::size_t i = 0; i < pool.Count; ++i) {
            if (pool.Parked[i].get() != &self) continue;
            for (std::size_t j = i + 1; j < pool.Count; ++j) pool.Parked[j - 1] = std::move(pool.Parked[j]);
            pool.Parked[--pool.Count] = nullptr;  // not the last reference: the thread holds its own
            gParked.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    return std::move(self.Next);
}

// The loop of a library thread: the body, then parked for the next one.
// Nothing here allocates or throws, and the body's exceptions are swallowed.
void RunPooled(std::shared_ptr<TRun> run, const std::shared_ptr<TPlace>& self) noexcept {
    TPool& pool = Pool();
    while (run) {
        ::AcquireSRWLockExclusive(&run->Lock);
        run->Runner = ::GetCurrentThreadId();
        ::ReleaseSRWLockExclusive(&run->Lock);
        try {
            run->Body();
        } catch (...) {
        }
        run->Body = nullptr;  // everything the body captured goes before its end is told
        bool park = false;
        ::AcquireSRWLockExclusive(&pool.Lock);
        if (pool.Count < kMaxParked) {
            // Counted as parked before the end is told: whoever has joined
            // the run finds this thread counted.
            pool.Parked[pool.Count++] = self;
            gParked.fetch_add(1, std::memory_order_relaxed);
            park = true;
        }
        ::ReleaseSRWLockExclusive(&pool.Lock);
        ::AcquireSRWLockExclusive(&run->Lock);
        run->Finished = true;
        ::ReleaseSRWLockExclusive(&run->Lock);
        ::WakeAllConditionVariable(&run->Ended);
        // The one wake-up of a waiter, once nothing of the run is left to do:
        // the thread holds the run until it has been raised.
        run->EndSignal.Raise();
        run.reset();
        if (!park) return;
        ::AcquireSRWLockExclusive(&pool.Lock);
        run = AwaitNext(pool, *self);
        ::ReleaseSRWLockExclusive(&pool.Lock);
    }
}

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    HMODULE module = nullptr;
    {
        std::shared_ptr<TRun> run;
        std::shared_ptr<TPlace> self;
        {
            std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(parameter));
            run = std::move(start->Run);
            self = std::move(start->Self);
        }
        module = self->Module;
        RunPooled(std::move(run), self);
    }  // the thread's place is gone before the reference is
    if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The module holding this code, with one more reference; nullptr when that
// module is the program itself.
HMODULE ReferenceOwnModule() {
    HMODULE self = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&ThreadEntry));
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              address, &self) ||
        self == ::GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    HMODULE referenced = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &referenced)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot reference the library's module");
    }
    return referenced;
}

class TPooledThread final : public TLibraryThread {
public:
    explicit TPooledThread(std::shared_ptr<TRun> run) : FRun(std::move(run)) {}
    void Join() override {
        ::AcquireSRWLockExclusive(&FRun->Lock);
        while (!FRun->Finished) ::SleepConditionVariableSRW(&FRun->Ended, &FRun->Lock, INFINITE, 0);
        ::ReleaseSRWLockExclusive(&FRun->Lock);
        FJoinable = false;
    }
    void Detach() override { FJoinable = false; }
    bool IsCurrent() const override {
        ::AcquireSRWLockExclusive(&FRun->Lock);
        const bool current = !FRun->Finished && FRun->Runner == ::GetCurrentThreadId();
        ::ReleaseSRWLockExclusive(&FRun->Lock);
        return current;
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
    TPool& pool = Pool();
    std::shared_ptr<TPlace> parked;
    ::AcquireSRWLockExclusive(&pool.Lock);
    if (pool.Count > 0) {
        parked = std::move(pool.Parked[--pool.Count]);
        parked->Next = std::move(run);
        gParked.fetch_sub(1, std::memory_order_relaxed);
    }
    ::ReleaseSRWLockExclusive(&pool.Lock);
    if (parked) {
        // Woken outside the lock, so that it does not wake only to wait for it.
        ::WakeConditionVariable(&parked->Wake);
        return handle;
    }
    // A new thread, with everything it owns made here, where a failure reaches
    // the caller: std::bad_alloc, or std::system_error when no thread can be made.
    auto start = std::make_unique<TThreadStart>();
    start->Run = std::move(run);
    start->Self = std::make_shared<TPlace>();
    start->Self->Module = ReferenceOwnModule();
    const HANDLE thread = ::CreateThread(nullptr, 0, ThreadEntry, start.get(), 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = ::GetLastError();
        if (start->Self->Module != nullptr) ::FreeLibrary(start->Self->Module);
        throw std::system_error(static_cast<int>(error), std::system_category(), "cannot start a thread");
    }
    start.release();  // the thread owns it now
    ::CloseHandle(thread);  // a run is joined through its own state
    return handle;
}

int ParkedLibraryThreads() { return gParked.load(std::memory_order_relaxed); }

}  // namespace upcheck
