// Host-name lookups that a request can stop waiting for at any moment.
//
// The system's resolver (getaddrinfo) cannot be cancelled: a hanging DNS
// server holds the calling thread for as long as the resolver likes. So each
// lookup runs on a library thread of its own (platform/f_Thread.h) and hands
// its result over through a small shared state. A request that gives up
// abandons the lookup and goes on at once; the lookup thread finishes on its
// own later and then touches nothing but that shared state, which it keeps
// alive itself. Only names go through here: IP literals need no lookup.
//
// Abandoned lookups are capped: while kMaxAbandonedLookups of them are still
// running in the process, no lookup is started; the request fails at once as
// a name that could not be resolved, with an error text that says why.
//
// Threads: Start may be called from any number of threads at once. A
// TNameLookup is shared by the thread that started it and its lookup thread
// (each holds a reference); its Done, Outcome and Abandon may be called from
// any thread, a lock guarding it, and Outcome returns a copy the caller owns.
// ResolveHostBlocking runs on many lookup threads at once, and so does a
// lookup a test installs with SetBlockingLookup, which must bear that;
// SetBlockingLookup may be called at any time (lookups already running keep
// the function they took).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace upcheck {

struct TResolvedAddress {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};  // the first 4 for IPv4
};

struct TLookupOutcome {
    bool Ok = false;
    std::string ErrorText;                    // when not Ok
    std::vector<TResolvedAddress> Addresses;  // in the resolver's order; not empty when Ok
    bool OutOfMemory = false;                 // the lookup failed for want of memory
};

// The platform's blocking lookup of `host` (TCP addresses; IPv4 only when
// asked). Raises nothing.
TLookupOutcome ResolveHostBlocking(const std::string& host, bool ipv4Only) noexcept;

// The blocking lookup that lookup threads run: ResolveHostBlocking unless a
// test has put one of its own in its place (one that holds or fails names
// as the test needs, without the system's resolver). Must not raise.
using TBlockingLookup = TLookupOutcome (*)(const std::string& host, bool ipv4Only);
// nullptr gives the system's back. Lookups already running keep theirs.
void SetBlockingLookup(TBlockingLookup lookup) noexcept;

// The most lookups that may still be running, process-wide, after the
// request that started each of them gave up. 32: each holds a thread (on
// Linux 8 MiB of address space for its stack, in a 32-bit Windows host the
// host's stack reserve out of 2 GiB) for as long as the resolver holds its
// name. A test whose servers each have a 1 s time-out leaves at most one
// lookup a second behind, and glibc's resolver with its defaults (5 s a try,
// 2 tries) gives a name up after 10 s when its name server does not answer:
// such a test keeps about ten lookups running, stays under the cap, and each
// of its servers is still looked up and reported as a time-out. Only a
// resolver that holds names far longer, or many probes giving up at once,
// reaches the cap; the probes then fail at once instead of adding a thread
// for every server of every test. (Probes that are waiting for a lookup when
// the cap is reached may each still add the one they wait for.)
inline constexpr int kMaxAbandonedLookups = 32;

class TNameLookup {
public:
    // Starts resolving `host` on a thread of its own. `onDone` runs on that
    // thread once the outcome is in place, unless the lookup was abandoned
    // before; it must not block. Raises std::system_error when no thread can
    // be made. When kMaxAbandonedLookups abandoned lookups are still running,
    // no thread is started: the lookup is done at once with a failed outcome
    // that says so, and `onDone` runs before Start returns, on the calling
    // thread.
    static std::shared_ptr<TNameLookup> Start(const std::string& host, bool ipv4Only, std::function<void()> onDone);

    bool Done() const;
    // The outcome. REQUIRES: Done().
    TLookupOutcome Outcome() const;
    // After Abandon returns, `onDone` is neither running nor will it run;
    // the lookup thread finishes on its own. Safe to call more than once.
    void Abandon();

    // Lookup threads still running, abandoned ones included (for tests).
    static int Running();
    // Lookups abandoned before their end that are still running.
    static int AbandonedRunning();

private:
    TNameLookup() = default;
    void Finish(TLookupOutcome outcome);

    mutable std::mutex FLock;
    bool FDone = false;
    bool FAbandoned = false;  // abandoned before it was done (counted until it is)
    TLookupOutcome FOutcome;
    std::function<void()> FOnDone;
};

}  // namespace upcheck
