// A thread's use of the system's socket layer.
//
// Windows counts the users of Winsock per process: each WSAStartup must be
// matched by a WSACleanup, and the last WSACleanup stops the layer. Neither
// may be called under the loader lock (DllMain, and the DLL's static
// constructors and destructors, which the runtime runs from its DllMain), so
// this library never starts Winsock when it is loaded or stops it when it is
// unloaded: every thread that makes socket calls holds a TSocketLayerUse of
// its own for as long as it makes them (the calling thread for a test call,
// each probe's request on its worker, each name lookup on its thread). A
// worker given up on keeps the layer started for itself, however long it
// outlives the call. On POSIX there is nothing to start; the object is empty.
//
// Nothing in the library starts Winsock from a static object: a socket call
// made without a TSocketLayerUse on some thread of the caller fails
// (WSANOTINITIALISED) instead of working by accident.
//
// REQUIRES: not constructed or destroyed under the loader lock. Objects on
// different threads are independent; one object belongs to one thread.
#pragma once

namespace upcheck {

class TSocketLayerUse {
public:
    TSocketLayerUse() noexcept;
    ~TSocketLayerUse();
    TSocketLayerUse(const TSocketLayerUse&) = delete;
    TSocketLayerUse& operator=(const TSocketLayerUse&) = delete;

    // False when the layer could not be started: socket calls will fail.
    bool Started() const noexcept { return FError == 0; }
    // The system's error code when not Started(), else 0.
    int Error() const noexcept { return FError; }

private:
    int FError = 0;
};

}  // namespace upcheck
