// Negotiate steps through SSPI for the logged-on user, for the Kerberos
// test under Wine (tests/win32/sspi-negotiate): the opening step of a
// login to HTTP/localhost with the given deadline, `count` logins one after
// the other (1 if not given), each written as three lines,
//   kind=send|failed|timedout
//   reason=<the step's words>
//   value=<the Proxy-Authorization value, when sent>
// to standard output. Wine's Kerberos package takes the ticket cache and the
// realm from the Linux environment (KRB5CCNAME, KRB5_CONFIG), which the
// script sets. Exit status 0 when a step was made, 2 for bad usage or no
// session.
//
//   upcheck_negotiate_login.exe <deadline in ms> [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/f_SecurityLogin.h"

using namespace upcheck;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: upcheck_negotiate_login.exe <deadline in ms> [count]\n");
        return 2;
    }
    const long deadlineMs = std::strtol(argv[1], nullptr, 10);
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    for (long i = 0; i < count; ++i) {
        TLoginStart start = StartSystemLogin(TAuthScheme::Negotiate, TLoginIdentity{"", "", "localhost"});
        if (start.Session == nullptr) {
            std::fprintf(stderr, "no Negotiate session: %s\n", start.WhyNot.c_str());
            return 2;
        }
        const TLoginStep step =
            start.Session->Next({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs));
        const char* kind = step.Kind == TLoginStep::TKind::Send     ? "send"
                           : step.Kind == TLoginStep::TKind::Failed ? "failed"
                                                                    : "timedout";
        std::printf("kind=%s\nreason=%s\nvalue=%s\n", kind, step.Reason.c_str(), step.Value.c_str());
    }
    std::fflush(stdout);
    return 0;
}
