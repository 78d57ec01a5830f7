// A transport installed for a scope (a test's fake for one case), beside
// ScopedHostServices, ScopedClock and ScopedMessagePumpCallback.
#pragma once

#include "platform/f_HttpTransport.h"

namespace upcheck {

// Installs `transport` for its lifetime and then puts back the one it
// replaced (the default, or an outer scope's); scopes end in the reverse
// order of their start. `transport` must outlive the scope and every request
// that it runs, a worker given up on included.
class ScopedHttpTransport {
public:
    explicit ScopedHttpTransport(IHttpTransport& transport) : FPrevious(&CurrentHttpTransport()) {
        SetHttpTransport(&transport);
    }
    ~ScopedHttpTransport() { SetHttpTransport(FPrevious == &DefaultHttpTransport() ? nullptr : FPrevious); }
    ScopedHttpTransport(const ScopedHttpTransport&) = delete;
    ScopedHttpTransport& operator=(const ScopedHttpTransport&) = delete;

private:
    IHttpTransport* FPrevious;
};

}  // namespace upcheck
