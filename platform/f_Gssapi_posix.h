// Negotiate (Kerberos) proxy logins on POSIX through the system's GSSAPI.
//
// MIT Kerberos's libgssapi_krb5.so.2 is loaded with dlopen the first time a
// session is asked for (once per process, whichever thread asks first), and
// never unloaded; the package therefore has no link dependency on it, and a
// machine without it only loses the Negotiate login. The few functions the
// login needs are declared here from the GSSAPI C bindings (RFC 2744) and
// looked up with dlsym: no build dependency on the Kerberos headers.
//
// A session imports the service name "HTTP@<proxy host>" (host-based service,
// the principal HTTP/<proxy host>) and makes SPNEGO tokens (the tokens an
// HTTP proxy's "Negotiate" expects, RFC 4559) from the logged-on user's
// credentials: the default ticket cache, KRB5CCNAME honoured. It asks for no
// delegation: the user's ticket is never forwarded to the proxy.
//
// gss_init_sec_context may ask the KDC for a service ticket, and a KDC that
// does not answer holds the call for as long as the Kerberos library likes
// (16 s were measured). So each step runs on a library thread
// (platform/f_Thread.h) and hands its result over through a shared state;
// Next waits for it until its deadline and then leaves it running. A step
// left behind keeps the session's GSSAPI objects alive until it ends, then
// releases them itself; the session is spent (its later steps fail).
// Steps left behind are capped, as name lookups are: while
// kMaxAbandonedLoginSteps of them are still running in the process, no step
// is started and Next fails at once, saying why.
//
// Threads: StartGssapiNegotiate may be called from any number of threads at
// once; a session is used by one thread at a time. The counters may be read
// from any thread.
#pragma once

#include "platform/f_SecurityLogin.h"

namespace upcheck::detail {

// The most Negotiate steps that may still be running, process-wide, after
// the request that started each of them gave up. Each holds a thread; 32
// as for name lookups (platform/f_NameLookup.h), for the same reasons.
inline constexpr int kMaxAbandonedLoginSteps = 32;

// A Negotiate session for the proxy host of `identity` (its User and
// Password are not used: the ticket cache is the logged-on user's). Null,
// with the reason, when GSSAPI cannot be loaded here or the host cannot name
// a service. Raises nothing but std::bad_alloc.
TLoginStart StartGssapiNegotiate(const TLoginIdentity& identity);

// Steps running on their threads, left-behind ones included (for tests).
int GssapiStepsRunning();
// Steps left behind at their deadline that are still running.
int GssapiStepsAbandoned();

}  // namespace upcheck::detail
