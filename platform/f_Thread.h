// Threads that run library code on behalf of a test (probe workers, name
// lookups), made so that the host may unload the library at any moment,
// even while such a thread still runs.
//
// A thread whose body has ended parks and runs a later body (up to four
// parked at a time), so starting a body mostly costs a wake-up, not a new
// thread.
// POSIX: libupcheck.so is linked with -z nodelete, so dlclose never unmaps
// it; a thread that outlives the host's dlclose keeps running mapped code.
// Parked threads wait until the process ends.
// Windows: each thread holds a reference to the module that holds this code
// from before it starts to its last instruction (GetModuleHandleEx, released
// by FreeLibraryAndExitThread), parked or not, so FreeLibrary by the host
// unmaps the DLL only once the last such thread has ended. A parked thread
// that gets no body for ten seconds ends; the process's end stops parked
// threads where they wait, and the DLL's detach waits for none of them.
#pragma once

#include <functional>
#include <memory>

#include "platform/f_MessagePump.h"

namespace upcheck {

class TLibraryThread {
public:
    // REQUIRES: Join or Detach was called.
    virtual ~TLibraryThread() = default;
    // Waits for the thread's end. REQUIRES: not on the thread itself.
    virtual void Join() = 0;
    // Lets the thread finish on its own.
    virtual void Detach() = 0;
    // True when called on this thread.
    virtual bool IsCurrent() const = 0;
    // False once joined or detached.
    virtual bool Joinable() const = 0;
    // Raised by the thread as its last act for this body: the body has
    // returned, everything it captured is destroyed and Join returns at once.
    // A waiter that sleeps on it is woken once, by a thread that has nothing
    // left to do for the body, so it does not sleep again to join it.
    // Valid as long as the handle.
    virtual TDoneSignal& Ended() = 0;
};

// Starts `body` on a library thread: a parked one, or a new one.
// Exceptions that `body` lets out are swallowed. Join returns once `body`
// has returned and everything it captured is destroyed. Raises
// std::system_error when no thread can be made, std::bad_alloc when memory
// runs out; a thread that has started needs no memory of its own beyond
// what `body` allocates. Any thread may call it.
std::unique_ptr<TLibraryThread> StartLibraryThread(std::function<void()> body);

// Library threads parked for a later body. A thread is counted from before
// its last body's Join returns. For tests that check that no other thread is
// left behind.
int ParkedLibraryThreads();

}  // namespace upcheck
