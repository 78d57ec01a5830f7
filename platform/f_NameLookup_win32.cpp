// The blocking lookup on Windows: getaddrinfo of Winsock, on a thread that
// holds its own Winsock reference for the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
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
        addrinfo hints{};
        hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (rc != 0) {
            outcome.ErrorText = "lookup failed (error " + std::to_string(rc) + ")";
        } else {
            const std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> owned(list, ::freeaddrinfo);
            CollectAddresses(list, ipv4Only, outcome);
        }
    } catch (...) {
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
    }
    ::WSACleanup();
    return outcome;
}

}  // namespace upcheck
