// The blocking lookup on POSIX: getaddrinfo.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/f_AddrInfo.h"

namespace upcheck {

TLookupOutcome ResolveHostBlocking(const std::string& host, bool ipv4Only) noexcept {
    TLookupOutcome outcome;
    try {
        addrinfo hints{};
        hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (rc != 0) {
            outcome.ErrorText = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            return outcome;
        }
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
        CollectAddresses(list, ipv4Only, outcome);
    } catch (...) {
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
    }
    return outcome;
}

}  // namespace upcheck
