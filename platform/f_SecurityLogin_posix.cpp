// The system's connection-bound logins on POSIX: Negotiate through GSSAPI
// (f_Gssapi_posix.cpp), NTLM in the library's own code (protocol/f_Ntlm.h)
// with the system's random bytes and clock.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/f_Gssapi_posix.h"
#include "platform/f_SecurityLogin.h"
#include "protocol/f_Ntlm.h"

namespace upcheck::detail {

namespace {

// Fills `bytes` from the kernel's random source (getrandom, which blocks
// only before the pool is first seeded at boot). False when it cannot.
bool KernelRandom(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The time as NTLM counts it: 100 ns steps since 1601-01-01 UTC.
std::uint64_t NtlmNow() {
    constexpr std::uint64_t kUnixEpochIn1601Steps = 116444736000000000ULL;
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto steps = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since1970);
    return steps.count() < 0 ? kUnixEpochIn1601Steps : kUnixEpochIn1601Steps + static_cast<std::uint64_t>(steps.count());
}

}  // namespace

TLoginStart StartPlatformLogin(TAuthScheme scheme, const TLoginIdentity& identity) {
    if (scheme == TAuthScheme::Negotiate) return StartGssapiNegotiate(identity);
    if (scheme == TAuthScheme::Ntlm) {
        if (identity.User.empty()) {
            return TLoginStart{nullptr, "NTLM needs a user name and password here (no logged-on user's login on this system)"};
        }
        return TLoginStart{MakeNtlmSession(identity, TNtlmSources{NtlmNow, KernelRandom}), {}};
    }
    return TLoginStart{nullptr, "no connection-bound login for this scheme"};
}

}  // namespace upcheck::detail
