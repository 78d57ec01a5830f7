// The test hook of upcheck_probehold.dll, a build of upcheck.dll for the
// lifetime tests only: UpcheckTestHoldProbes(ms) makes every probe's request
// sleep `ms` milliseconds, deaf to cancellation, before it fails, the way a
// worker stuck in a call that cannot be interrupted holds on past its
// waiter's give-up. The sleep runs the DLL's own code, so a host that
// unloads the DLL meanwhile finds out whether the worker's code stays
// mapped. UpcheckTestHeldProbes() says how many held requests have not yet
// given their use of the socket layer back, so that a host can wait for the
// worker it gave up on (the DLL pins itself at its first call, so it is
// still there to ask after the host's FreeLibrary).
// Like the real transport, the held request holds its own use of the socket
// layer (platform/f_SocketLayer.h) while it runs, so the Winsock trace sees a
// worker given up on release Winsock after the call, outside the loader lock.
#include <windows.h>

#include <atomic>

#include "platform/f_HttpTransport.h"
#include "platform/f_SocketLayer.h"

namespace {

std::atomic<unsigned> gHoldMs{0};
std::atomic<unsigned> gHeld{0};

// Counts one held request, until after its socket layer use has gone.
struct THeldCount {
    THeldCount() { gHeld.fetch_add(1); }
    ~THeldCount() { gHeld.fetch_sub(1); }
};

class THoldingTransport final : public upcheck::IHttpTransport {
public:
    upcheck::TProbeOutcome Head(const upcheck::THttpRequest&, upcheck::THttpCancel&) override {
        const THeldCount held;
        const upcheck::TSocketLayerUse sockets;
        ::Sleep(gHoldMs.load());
        upcheck::TProbeOutcome reply;
        reply.Cause = upcheck::TProbeCause::ConnectionClosed;
        reply.Detail = "held by the test hook";
        return reply;
    }
};

THoldingTransport gHolding;

}  // namespace

extern "C" __declspec(dllexport) void __stdcall UpcheckTestHoldProbes(unsigned ms) {
    gHoldMs.store(ms);
    upcheck::SetHttpTransport(&gHolding);
}

extern "C" __declspec(dllexport) unsigned __stdcall UpcheckTestHeldProbes() { return gHeld.load(); }
