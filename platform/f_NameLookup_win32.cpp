// The blocking lookup on Windows: getaddrinfo of Winsock, on a thread that
// holds its own Winsock reference for the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/f_AddrInfo.h"

namespace upcheck {

TLookupOutcome ResolveHostBlocking(const std::string& host, bool ipv4Only) noexcept {
    TLookupOutcome outcome;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        outcome.ErrorText = "Winsock unavailable";
        return outcome;
    }
    try {
        const int rc = LookUpInto(host, ipv4Only, outcome);
        if (rc != 0) outcome.ErrorText = "lookup failed (error " + std::to_string(rc) + ")";
    } catch (...) {
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
    }
    ::WSACleanup();
    return outcome;
}

}  // namespace upcheck
