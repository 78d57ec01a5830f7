// The system's connection-bound logins. None is wired up on this system
// yet: every scheme reports that it cannot be answered here.
#include "platform/f_SecurityLogin.h"

namespace upcheck::detail {

TLoginStart StartPlatformLogin(TAuthScheme, const TLoginIdentity&) {
    return TLoginStart{nullptr, "this build has no security package for this scheme"};
}

}  // namespace upcheck::detail
