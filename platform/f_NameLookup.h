// Host-name lookups that a request can stop waiting for at any moment.
//
// The system's resolver (getaddrinfo) cannot be cancelled: a hanging DNS
// server holds the calling thread for as long as the resolver likes. So each
// lookup runs on a library thread of its own (platform/f_Thread.h) and hands
// its result over through a small shared state. A request that gives up
// abandons the lookup and goes on at once; the lookup thread finishes on its
// own later and then touches nothing but that shared state, which it keeps
// alive itself. Only names go through here: IP literals need no lookup.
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

class TNameLookup {
public:
    // Starts resolving `host` on a thread of its own. `onDone` runs on that
    // thread once the outcome is in place, unless the lookup was abandoned
    // before; it must not block. Raises std::system_error when no thread can
    // be made.
    static std::shared_ptr<TNameLookup> Start(const std::string& host, bool ipv4Only, std::function<void()> onDone);

    bool Done() const;
    // The outcome. REQUIRES: Done().
    TLookupOutcome Outcome() const;
    // After Abandon returns, `onDone` is neither running nor will it run;
    // the lookup thread finishes on its own. Safe to call more than once.
    void Abandon();

    // Lookup threads still running, abandoned ones included (for tests).
    static int Running();

private:
    TNameLookup() = default;
    void Finish(TLookupOutcome outcome);

    mutable std::mutex FLock;
    bool FDone = false;
    TLookupOutcome FOutcome;
    std::function<void()> FOnDone;
};

}  // namespace upcheck
