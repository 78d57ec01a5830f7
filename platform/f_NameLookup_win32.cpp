// The blocking lookup on Windows: getaddrinfo of Winsock, on a thread that
// holds its own Winsock reference for the call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/f_AddrInfo.h"
#include "platform/f_SocketLayer.h"

namespace upcheck {

TLookupOutcome ResolveHostBlocking(const std::string& host, bool ipv4Only) noexcept {
    TLookupOutcome outcome;
    const TSocketLayerUse sockets;
    try {
        if (!sockets.Started()) {
            outcome.ErrorText = "Winsock unavailable (error " + std::to_string(sockets.Error()) + ")";
            return outcome;
        }
        const int rc = LookUpInto(host, ipv4Only, outcome);
        if (rc != 0) outcome.ErrorText = "lookup failed (error " + std::to_string(rc) + ")";
        outcome.OutOfMemory = rc == EAI_MEMORY;
    } catch (...) {
        outcome = TLookupOutcome{};
        outcome.ErrorText = "out of memory";
        outcome.OutOfMemory = true;
    }
    return outcome;
}

}  // namespace upcheck
