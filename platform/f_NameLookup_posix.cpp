// The blocking lookup on POSIX: getaddrinfo.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/f_AddrInfo.h"

namespace upcheck {

TLookupOutcome ResolveHostBlocking(const std::string& host, bool ipv4Only) noexcept {
    TLookupOutcome outcome;
    try {
        const int rc = LookUpInto(host, ipv4Only, outcome);
        // Saved before the string work below can change errno; it is used only when rc is
        // EAI_SYSTEM.
        const int error = errno;
        outcome.OutOfMemory = rc == EAI_MEMORY || (rc == EAI_SYSTEM && error == ENOMEM);
        if (rc != 0) outcome.ErrorText = rc == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(rc);
    } catch (...) {
        // Drops whatever was filled in before the throw, so that a failure does not carry part of
        // an address list.
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
        outcome.OutOfMemory = true;
    }
    return outcome;
}

}  // namespace upcheck
