// The blocking lookup on Windows: getaddrinfo of Winsock, on a thread that
// holds its own Winsock reference for the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/f_NameLookup.h"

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
            for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
                TResolvedAddress address;
                if (entry->ai_family == AF_INET) {
                    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                    std::memcpy(address.Bytes.data(), &in->sin_addr, 4);
                } else if (entry->ai_family == AF_INET6 && !ipv4Only) {
                    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                    address.V6 = true;
                    std::memcpy(address.Bytes.data(), &in6->sin6_addr, 16);
                } else {
                    continue;
                }
                outcome.Addresses.push_back(address);
            }
            ::freeaddrinfo(list);
            outcome.Ok = !outcome.Addresses.empty();
            if (!outcome.Ok) outcome.ErrorText = "no address";
        }
    } catch (...) {
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
    }
    ::WSACleanup();
    return outcome;
}

}  // namespace upcheck
