// A proxy login that takes rounds on one connection (NTLM, Negotiate): the
// first Proxy-Authorization value is made before any challenge token, and
// each later one answers the token68 of the proxy's 407 challenge of the
// same scheme. Basic and Digest answer a challenge in one step and do not
// use this.
//
// Who makes a session: NTLM's own code (protocol/), or the system's security
// package (platform/f_SecurityLogin.h: GSSAPI on POSIX, SSPI on Windows).
// What the transport does with it: it keeps the connection open while the
// session goes on and hands each 407's token to Next.
//
// Secrets: every value a session hands out may carry what is made from the
// password (an NTLM response, a Kerberos authenticator) and is a TSecretText;
// a session wipes its keys and hashes when it is destroyed. Reason texts
// never hold a secret.
//
// Threads: a session is used by one thread at a time (the one running the
// request); distinct sessions run at once on distinct threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"
#include "protocol/f_AuthChallenge.h"

namespace upcheck {

// Whom a login is for. The texts are only read during the call they are
// given to; the password normally lies in a TSecretText of the caller's.
struct TLoginIdentity {
    std::string_view User;       // as configured: "DOMAIN\\user", "user@domain" or "user";
                                 // empty: the logged-on user (system packages only)
    std::string_view Password;   // empty with an empty User: the logged-on user's credentials
    std::string_view ProxyHost;  // the proxy's host name as configured (Kerberos: "HTTP/<host>")
};

struct TLoginStep {
    enum class TKind : std::uint8_t {
        Send,      // Value is the next Proxy-Authorization value
        Failed,    // no value can be made: Reason says why
        TimedOut,  // the step did not end by its deadline (it was left running where it cannot harm)
    };
    TKind Kind = TKind::Failed;
    TSecretText Value;   // "NTLM <base64>", "Negotiate <base64>" when Send; one line, no control byte
    std::string Reason;  // when not Send: words for the report ("no Kerberos ticket for HTTP/proxy")
};

class ILoginSession {
public:
    virtual ~ILoginSession() = default;

    virtual TAuthScheme Scheme() const = 0;

    // The first call has an empty `challengeToken68` and makes the opening
    // value (NTLM's negotiate message, Negotiate's first token); each later
    // call hands the token68 of the proxy's challenge of this scheme from
    // its 407 and makes the answer. A step that may block (a ticket request
    // to a KDC) returns by `deadline` with TimedOut, however long the
    // security package takes. Raises nothing but std::bad_alloc.
    virtual TLoginStep Next(std::string_view challengeToken68,
                            std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace upcheck
