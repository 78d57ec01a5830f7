#include "platform/f_NameLookup.h"

#include <atomic>

#include "platform/f_Thread.h"

namespace upcheck {

namespace {
// Trivially destructible: a lookup thread may still count down at the
// process's exit, after the library's static objects are gone.
std::atomic<int> gRunningLookups{0};
}  // namespace

std::shared_ptr<TNameLookup> TNameLookup::Start(const std::string& host, bool ipv4Only, std::function<void()> onDone) {
    std::shared_ptr<TNameLookup> lookup(new TNameLookup);
    lookup->FOnDone = std::move(onDone);
    gRunningLookups.fetch_add(1, std::memory_order_relaxed);
    try {
        // The thread keeps its own reference to the state, and copies of the
        // name: nothing of the caller's is touched once the caller has gone.
        std::unique_ptr<TLibraryThread> thread = StartLibraryThread([lookup, host, ipv4Only] {
            lookup->Finish(ResolveHostBlocking(host, ipv4Only));
            gRunningLookups.fetch_sub(1, std::memory_order_release);
        });
        thread->Detach();
    } catch (...) {
        gRunningLookups.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    return lookup;
}

void TNameLookup::Finish(TLookupOutcome outcome) {
    std::lock_guard<std::mutex> guard(FLock);
    FOutcome = std::move(outcome);
    FDone = true;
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
    std::function<void()> dropped;
    std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FOnDone);
}

int TNameLookup::Running() { return gRunningLookups.load(std::memory_order_acquire); }

}  // namespace upcheck
