// The time limits of a probe, stated once: one number T (the configuration's
// TIMEOUT, a request's "Timeout", the command's --timeout) sets both.
#pragma once

#include <chrono>
#include <cstdint>

namespace upcheck {

// The rule of the system: the waiter gives up T seconds after the probe
// started, and each phase of the request (connecting, with the proxy's
// handshake; the exchange up to the whole reply head) has T milliseconds.
// A T of 0 or less sets no limit on the phases (the client's own limit is
// then none) and makes the waiter give up at its first look at the clock.
// A plain value: copied freely, read from any thread.
class TProbeLimits {
public:
    constexpr explicit TProbeLimits(std::int32_t timeout) noexcept : timeout_(timeout) {}

    // T as given, for messages and reports.
    constexpr std::int32_t Timeout() const noexcept { return timeout_; }
    // How long after the probe's start the waiter gives up: T seconds (none
    // or less for a T of 0 or less). The waiter gives up once more whole
    // milliseconds than this have passed.
    constexpr std::chrono::milliseconds WaiterGiveUp() const noexcept {
        return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_) * 1000);
    }
    // The limit of each phase of the request in milliseconds: T, or 0 (no
    // limit) for a T of 0 or less.
    constexpr std::int32_t PhaseLimitMs() const noexcept { return timeout_ > 0 ? timeout_ : 0; }

    friend constexpr bool operator==(TProbeLimits, TProbeLimits) noexcept = default;

private:
    std::int32_t timeout_;
};

}  // namespace upcheck
