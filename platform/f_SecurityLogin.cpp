/*
 * Routes a login by scheme: all but NTLM and Negotiate are refused first, then a factory set
 * through SetSystemLoginFactory answers, else the platform's own.
 */
#include "platform/f_SecurityLogin.h"

#include <atomic>

namespace upcheck {

namespace {
std::atomic<TSystemLoginFactory> gFactory{nullptr};
}  // namespace

TLoginStart StartSystemLogin(TAuthScheme scheme, const TLoginIdentity& identity) {
    if (scheme != TAuthScheme::Ntlm && scheme != TAuthScheme::Negotiate) {
        return TLoginStart{nullptr, "no connection-bound login for this scheme"};
    }
    // Loaded once, so a concurrent reset to nullptr cannot fall between test and call.
    if (TSystemLoginFactory factory = gFactory.load(std::memory_order_acquire)) return factory(scheme, identity);
    return detail::StartPlatformLogin(scheme, identity);
}

void SetSystemLoginFactory(TSystemLoginFactory factory) noexcept {
    gFactory.store(factory, std::memory_order_release);
}

}  // namespace upcheck
