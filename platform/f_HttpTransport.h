// The HTTP client transport: carries one prepared HEAD request to a server,
// directly or through an HTTP, SOCKS 4 or SOCKS 5 proxy, under deadlines, and
// reads the reply head. The request bytes and every protocol decision come
// from the caller (connect/); the transport only moves bytes. Tests install
// a fake with SetHttpTransport.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support/f_SecretText.h"

namespace upcheck {

// Cancels one running request from another thread. The transport attaches a
// hook while it runs; Cancel runs the hook (once), or makes a later Attach
// fail when the request has not started yet.
class THttpCancel {
public:
    void Cancel();
    bool IsCancelled() const;

    // For the transport. False, without keeping the hook, when Cancel came
    // first. The hook must not block; it runs under the token's lock.
    bool Attach(std::function<void()> hook);
    // After Detach returns, the hook is neither running nor will it run.
    void Detach();

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::function<void()> hook_;
};

enum class THttpRoute : std::uint8_t { Direct, HttpProxy, Socks4, Socks5 };

struct THttpRequest {
    THttpRoute Route = THttpRoute::Direct;
    std::string Host;  // the origin: connected to directly, or named to a SOCKS proxy
    std::uint16_t Port = 80;
    std::string ProxyHost;  // HTTP or SOCKS proxy (not for Direct)
    std::uint16_t ProxyPort = 80;
    bool ProxyLogin = false;  // SOCKS: send user (and password for SOCKS 5)
    std::string ProxyUser;
    TSecretText ProxyPassword;  // never put into a message
    TSecretText Head;           // the complete request bytes to send (may carry Basic credentials)
    // Limit in milliseconds for the connect phase (name resolution, TCP
    // connect trying each address, SOCKS handshake) and for each read;
    // 0 or less sets no limit.
    std::int32_t TimeoutMs = 0;
};

enum class THttpFailure : std::uint8_t {
    None,            // a reply head arrived: see Status
    ReadTimeout,     // no data within the limit while sending or reading
    ConnectTimeout,  // the connect phase did not end within the limit
    ConnectFailed,   // no address of the server (or proxy) took the connection
    Other,           // name resolution, SOCKS refusal, reset, early close, bad reply...
    Cancelled,       // THttpCancel::Cancel ended it
};

struct THttpReply {
    THttpFailure Failure = THttpFailure::Other;
    int Status = 0;            // with Failure None
    bool HasLocation = false;  // with Failure None: the reply names a redirect target
    std::string Detail;        // what went wrong, for diagnostics; never holds the password
};

class IHttpTransport {
public:
    virtual ~IHttpTransport() = default;
    // Runs one request to its end; raises nothing.
    virtual THttpReply Head(const THttpRequest& request, THttpCancel& cancel) = 0;
};

IHttpTransport& DefaultHttpTransport();
IHttpTransport& CurrentHttpTransport();
// Installs the transport used from now on; nullptr returns to the default. Not owned.
void SetHttpTransport(IHttpTransport* transport);

}  // namespace upcheck
