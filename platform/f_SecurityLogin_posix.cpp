// The system's connection-bound logins on POSIX: Negotiate through GSSAPI
// (f_Gssapi_posix.cpp). NTLM is not built on this system yet.
#include "platform/f_Gssapi_posix.h"
#include "platform/f_SecurityLogin.h"

namespace upcheck::detail {

TLoginStart StartPlatformLogin(TAuthScheme scheme, const TLoginIdentity& identity) {
    if (scheme == TAuthScheme::Negotiate) return StartGssapiNegotiate(identity);
    if (scheme == TAuthScheme::Ntlm) return TLoginStart{nullptr, "NTLM is not built into this version"};
    return TLoginStart{nullptr, "no connection-bound login for this scheme"};
}

}  // namespace upcheck::detail
