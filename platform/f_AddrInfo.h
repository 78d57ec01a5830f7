// getaddrinfo and the addresses of its list as lookup outcomes. For the platform
// files of the name lookup only, which include their system's socket
// headers (netdb.h, or winsock2.h and ws2tcpip.h) before this one: both
// systems name the list and its addresses alike.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "platform/f_NameLookup.h"

namespace upcheck {

// Fills `outcome` from the list (TCP addresses in the resolver's order;
// IPv6 ones only when not `ipv4Only`).
inline void CollectAddresses(const addrinfo* list, bool ipv4Only, TLookupOutcome& outcome) {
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
    outcome.Ok = !outcome.Addresses.empty();
    if (!outcome.Ok) outcome.ErrorText = "no address";
}

// Looks `host` up (TCP; IPv4 only when asked) into `outcome`; gives
// getaddrinfo's code (0 for success, with the addresses collected).
inline int LookUpInto(const std::string& host, bool ipv4Only, TLookupOutcome& outcome) {
    addrinfo hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return rc;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    CollectAddresses(list, ipv4Only, outcome);
    return 0;
}

}  // namespace upcheck
