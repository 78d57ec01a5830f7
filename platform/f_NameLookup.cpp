/*
 * Runs each blocking resolve on a detached thread and hands its outcome back through a shared
 * state guarded by one lock. Start launches the thread, which ends in Finish; Finish stores the
 * outcome and then runs the callback. Abandon competes with Finish for that lock, and whichever
 * comes first decides whether the callback runs.
 */
#include "platform/f_NameLookup.h"

#include <atomic>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {
// Trivially destructible: a lookup thread may still count down at the
// process's exit, after the library's static objects are gone.
std::atomic<int> gRunningLookups{0};
std::atomic<int> gAbandonedLookups{0};
std::atomic<TBlockingLookup> gBlockingLookup{nullptr};
}  // namespace

void SetBlockingLookup(TBlockingLookup lookup) noexcept { gBlockingLookup.store(lookup, std::memory_order_release); }

std::shared_ptr<TNameLookup> TNameLookup::Start(const std::string& host, bool ipv4Only, std::function<void()> onDone) {
    std::shared_ptr<TNameLookup> lookup(new TNameLookup);
    lookup->FOnDone = std::move(onDone);
    if (gAbandonedLookups.load(std::memory_order_acquire) >= kMaxAbandonedLookups) {
        TLookupOutcome refused;
        refused.ErrorText = "not looked up: " + std::to_string(kMaxAbandonedLookups) +
                            " name lookups given up on earlier are still running, the most the library keeps";
        lookup->Finish(std::move(refused));
        return lookup;
    }
    TBlockingLookup resolve = gBlockingLookup.load(std::memory_order_acquire);
    if (resolve == nullptr) resolve = &ResolveHostBlocking;
    // Counted before the thread exists, so that its own decrement cannot come first and take the
    // count below zero.
    gRunningLookups.fetch_add(1, std::memory_order_relaxed);
    try {
        // The thread keeps its own reference to the state, and copies of the
        // name: nothing of the caller's is touched once the caller has gone.
        std::unique_ptr<TLibraryThread> thread = StartLibraryThread([lookup, host, ipv4Only, resolve] {
            lookup->Finish(resolve(host, ipv4Only));
            gRunningLookups.fetch_sub(1, std::memory_order_release);
        });
        thread->Detach();
    } catch (...) {
        gRunningLookups.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    return lookup;
}

// The callback runs with FLock held, so an Abandon on another thread waits until it has returned.
// The callback must not call Done, Outcome or Abandon on this lookup: the mutex is not recursive.
void TNameLookup::Finish(TLookupOutcome outcome) {
    std::lock_guard<std::mutex> guard(FLock);
    FOutcome = std::move(outcome);
    FDone = true;
    if (FAbandoned) gAbandonedLookups.fetch_sub(1, std::memory_order_release);
    if (FOnDone) {
        try {
            FOnDone();
        } catch (...) {
        }
        FOnDone = nullptr;
    }
}

bool TNameLookup::Done() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FDone;
}

TLookupOutcome TNameLookup::Outcome() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FOutcome;
}

void TNameLookup::Abandon() {
    // Declared before the guard and so destroyed after it: what the callback captured is released
    // with FLock already free.
    std::function<void()> dropped;
    std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FOnDone);
    // Counts a lookup at most once, and only while Finish is still to come and take it off again.
    if (!FDone && !FAbandoned) {
        FAbandoned = true;
        gAbandonedLookups.fetch_add(1, std::memory_order_relaxed);
    }
}

int TNameLookup::Running() { return gRunningLookups.load(std::memory_order_acquire); }

int TNameLookup::AbandonedRunning() { return gAbandonedLookups.load(std::memory_order_acquire); }

}  // namespace upcheck
