// Connection-bound proxy logins made by the system: Negotiate (Kerberos)
// through GSSAPI on POSIX (libgssapi_krb5.so.2, loaded at first use so that
// the package has no hard dependency on it) and NTLM in the library's own
// code; NTLM and Negotiate through SSPI on Windows (secur32.dll, loaded at
// first use from the system folder only).
//
// Threads: StartSystemLogin may be called from any number of threads at
// once; each session it returns belongs to its caller. SetSystemLoginFactory
// (for tests) may be called at any time; a session already made keeps the
// code that made it.
#pragma once

#include <memory>
#include <string>

#include "protocol/f_LoginSession.h"

namespace upcheck {

struct TLoginStart {
    std::unique_ptr<ILoginSession> Session;  // null when the scheme cannot be answered here
    std::string WhyNot;                      // then: words for the report ("GSSAPI library not found")
};

// A session for `scheme` (Ntlm or Negotiate; any other scheme gets none)
// for `identity`. Making the session makes no token yet: whether a token
// can be made (a ticket, a security package that takes the credentials) is
// known from its first Next. Raises nothing but std::bad_alloc.
TLoginStart StartSystemLogin(TAuthScheme scheme, const TLoginIdentity& identity);

// Tests put a factory of their own in place of the system's; nullptr gives
// the system's back.
using TSystemLoginFactory = TLoginStart (*)(TAuthScheme scheme, const TLoginIdentity& identity);
void SetSystemLoginFactory(TSystemLoginFactory factory) noexcept;

}  // namespace upcheck

namespace upcheck::detail {
// The system's own factory (f_SecurityLogin_posix.cpp, f_SecurityLogin_win32.cpp).
TLoginStart StartPlatformLogin(TAuthScheme scheme, const TLoginIdentity& identity);
}  // namespace upcheck::detail
