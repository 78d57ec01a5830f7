// The test hook of upcheck_probehold.dll, a build of upcheck.dll for the
// lifetime tests only: UpcheckTestHoldProbes(ms) makes every probe's request
// sleep `ms` milliseconds, deaf to cancellation, before it fails, the way a
// worker stuck in a call that cannot be interrupted holds on past its
// waiter's give-up. The sleep runs the DLL's own code, so a host that
// unloads the DLL meanwhile finds out whether the worker keeps it mapped.
// Like the real transport, the held request holds its own use of the socket
// layer (platform/f_SocketLayer.h) while it runs, so the Winsock trace sees a
// worker given up on release Winsock after the call, outside the loader lock.
#include <windows.h>

#include <atomic>

#include "platform/f_HttpTransport.h"
#include "platform/f_SocketLayer.h"

namespace {

std::atomic<unsigned> gHoldMs{0};

class THoldingTransport final : public upcheck::IHttpTransport {
public:
    upcheck::TProbeOutcome Head(const upcheck::THttpRequest&, upcheck::THttpCancel&) override {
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
