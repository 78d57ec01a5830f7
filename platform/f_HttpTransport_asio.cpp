// The default HTTP transport on standalone Asio, for POSIX and Windows alike:
// each request runs on an io_context of its own on the calling (worker)
// thread. Deadlines and cancellation stop the io_context; whether a request
// timed out is read from the run's own flag, never from the error code of the
// aborted operation (that code differs between systems).

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"
#include "platform/f_HandlerRoom.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_NameLookup.h"
#include "platform/f_SocketLayer.h"

namespace upcheck {

void THttpCancel::Cancel() {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    if (hook_) hook_();
}

bool THttpCancel::IsCancelled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancelled_;
}

bool THttpCancel::Attach(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return false;
    hook_ = std::move(hook);
    return true;
}

void THttpCancel::Detach() {
    std::function<void()> old;
    std::lock_guard<std::mutex> guard(lock_);
    old.swap(hook_);
}

namespace {

using asio::ip::tcp;

class TFailure {
public:
    TProbeCause Cause;
    std::string Detail;
    std::string OsError;
};

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// "127.0.0.1:3128", "[::1]:80".
std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// One request from resolution to the reply head. Deadlines are points on the
// steady clock that bound the io_context's waits (run_one_until), so no timer
// object is needed; a cancel posts a handler that stops the io_context.
class TRequestRun {
public:
    TRequestRun(const THttpRequest& request, THttpCancel& cancel)
        : request_(request), cancel_(cancel), io_(1), socket_(io_) {}

    ~TRequestRun() {
        cancel_.Detach();
        // A lookup still running when the request ends (deadline, cancel)
        // finishes on its own and no longer reaches this request.
        if (lookup_) lookup_->Abandon();
    }

    TProbeOutcome Go() {
        start_ = TSteady::now();
        if (!cancel_.Attach([this] { asio::post(io_, asio::bind_allocator(THandlerAllocator<void>(&posted_), [this] {
                cancelled_ = true;
                Halt();
            })); }))
            return Fail(TFailure{TProbeCause::Cancelled, "cancelled before the request started", {}});
        try {
            Connect();
            ExchangeHead();
        } catch (const TFailure& failure) {
            return Fail(failure);
        }
        outcome_.TimingsMs.Total = Milliseconds(TSteady::now() - start_);
        return std::move(outcome_);
    }

private:
    using TSteady = std::chrono::steady_clock;
    using TEndpoints = std::vector<tcp::endpoint>;
    enum class TPhase { Connect, Read };

    TProbeOutcome Fail(const TFailure& failure) {
        outcome_.Cause = failure.Cause;
        outcome_.AtProxy = atProxy_;
        outcome_.Detail = failure.Detail;
        outcome_.OsError = failure.OsError;
        outcome_.TimingsMs.Total = Milliseconds(TSteady::now() - start_);
        return std::move(outcome_);
    }

    [[noreturn]] void Raise(TProbeCause cause, std::string detail, std::string osError = {}) {
        throw TFailure{cause, std::move(detail), std::move(osError)};
    }

    // Adds the time from its making to its end (also when a step raises) to
    // one phase of the outcome's timings.
    class TPhaseClock {
    public:
        explicit TPhaseClock(std::optional<double>& slot) : FSlot(slot), FStart(TSteady::now()) {
            if (!FSlot) FSlot = 0.0;
        }
        ~TPhaseClock() { *FSlot += Milliseconds(TSteady::now() - FStart); }
        TPhaseClock(const TPhaseClock&) = delete;
        TPhaseClock& operator=(const TPhaseClock&) = delete;

    private:
        std::optional<double>& FSlot;
        TSteady::time_point FStart;
    };

    // Ends every operation at once and leaves the io_context stopped.
    void Halt() {
        asio::error_code ignored;
        socket_.close(ignored);
        io_.stop();
    }

    // Starts a limit of T milliseconds from now for the phase (none for T = 0).
    void Arm(TPhase phase) {
        phase_ = phase;
        limited_ = request_.TimeoutMs > 0;
        if (limited_) deadline_ = TSteady::now() + std::chrono::milliseconds(request_.TimeoutMs);
    }

    void Disarm() { limited_ = false; }

    // Runs handlers until `done`, until the deadline has passed or until a
    // cancel has stopped the io_context; the last two raise here. (The work
    // guard keeps the io_context from stopping by itself between two steps.)
    void RunUntil(const bool& done) {
        // The phase's limit or the request's give-up point, whichever comes first.
        const bool givesUp = request_.GiveUpAt.has_value();
        const bool bounded = limited_ || givesUp;
        const bool giveUpFirst = givesUp && (!limited_ || *request_.GiveUpAt < deadline_);
        const TSteady::time_point until = giveUpFirst ? *request_.GiveUpAt : deadline_;
        while (!done && !io_.stopped()) {
            if (!bounded) {
                io_.run_one();
            } else if (io_.run_one_until(until) == 0 && !done && !io_.stopped() && TSteady::now() >= until) {
                (giveUpFirst ? givenUp_ : deadlineHit_) = true;
                Halt();
            }
        }
        if (cancelled_) Raise(TProbeCause::Cancelled, "cancelled");
        if (givenUp_) Raise(TProbeCause::Cancelled, "given up");
        if (deadlineHit_) {
            Raise(phase_ == TPhase::Connect ? TProbeCause::ConnectTimeout : TProbeCause::ReplyTimeout,
                  phase_ == TPhase::Connect ? "connect time-out" : "reply time-out");
        }
        if (!done) Raise(TProbeCause::ConnectionClosed, "request stopped");
    }

    static std::string Unbracket(const std::string& host) {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
        return host;
    }

    // The addresses of `host`. An IP literal is its own address and needs no
    // lookup; a name is looked up on a thread of its own (platform/
    // f_NameLookup.h) under the connect phase's limit, so that a deadline or
    // a cancel ends the wait at once even while the system's resolver hangs.
    TEndpoints Resolve(const std::string& host, std::uint16_t port, bool ipv4Only) {
        const TPhaseClock clock(outcome_.TimingsMs.Resolve);
        const std::string name = Unbracket(host);
        asio::error_code error;
        const asio::ip::address literal = asio::ip::make_address(name, error);
        if (!error) {
            if (ipv4Only && !literal.is_v4()) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + name);
            return TEndpoints{tcp::endpoint(literal, port)};
        }

        lookupDone_ = false;
        lookup_ = TNameLookup::Start(name, ipv4Only, [this] {
            asio::post(io_, asio::bind_allocator(THandlerAllocator<void>(&posted_), [this] { lookupDone_ = true; }));
        });
        RunUntil(lookupDone_);
        const TLookupOutcome outcome = lookup_->Outcome();
        lookup_->Abandon();
        lookup_.reset();
        if (outcome.OutOfMemory) throw std::bad_alloc();
        if (!outcome.Ok) {
            Raise(TProbeCause::ResolveFailed, "cannot resolve " + name + ": " + outcome.ErrorText, outcome.ErrorText);
        }
        TEndpoints endpoints;
        endpoints.reserve(outcome.Addresses.size());
        for (const TResolvedAddress& entry : outcome.Addresses) {
            if (entry.V6) {
                endpoints.emplace_back(asio::ip::address_v6(entry.Bytes), port);
            } else {
                endpoints.emplace_back(
                    asio::ip::address_v4({entry.Bytes[0], entry.Bytes[1], entry.Bytes[2], entry.Bytes[3]}), port);
            }
        }
        return endpoints;
    }

    // Makes the socket for `protocol` and hands it to socket_. It is never
    // inherited: a program that the host starts while the probe runs (fork
    // and exec, CreateProcess with inheritance) must not hold the probe's
    // connection, least of all a tunnel through a proxy that has accepted the
    // user's login. Asio's own open makes an inheritable socket on both
    // systems (socket() without SOCK_CLOEXEC; WSASocketW without
    // WSA_FLAG_NO_HANDLE_INHERIT), so the socket is made here, close-on-exec
    // from its first instant, and Asio is given it.
    void OpenSocket(const tcp& protocol, asio::error_code& error) {
#if defined(_WIN32)
        SOCKET made = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (made == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
            // Windows 7 before SP1 does not know the flag: the handle's
            // inheritance is switched off right after it is made. (Should
            // that fail, as it can for a socket of a layered provider, the
            // probe still runs, with the socket as Windows made it.)
            made = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
            if (made != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
        }
        if (made == INVALID_SOCKET) {
            error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
            return;
        }
        socket_.assign(protocol, made, error);
        if (error) ::closesocket(made);
#else
        const int made = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (made < 0) {
            error = asio::error_code(errno, asio::error::get_system_category());
            return;
        }
        socket_.assign(protocol, made, error);
        if (error) ::close(made);
#endif
    }

    // Tries each address in turn. The socket is made non-blocking before it
    // connects (so that writes are tried at once and wait only when they
    // would block), and Nagle's delay is off: the request and the handshakes
    // are small writes that wait for an answer.
    void ConnectTo(const TEndpoints& endpoints, const std::string& what) {
        const TPhaseClock clock(outcome_.TimingsMs.Connect);
        asio::error_code error = asio::error::host_not_found;
        for (const tcp::endpoint& endpoint : endpoints) {
            asio::error_code ignored;
            socket_.close(ignored);
            OpenSocket(endpoint.protocol(), error);
            if (!error) socket_.non_blocking(true, error);
            if (error) Raise(TProbeCause::ConnectFailed, "cannot make a socket: " + error.message(), error.message());
            socket_.set_option(tcp::no_delay(true), ignored);
            bool done = false;
            socket_.async_connect(endpoint, [&](const asio::error_code& ec) {
                error = ec;
                done = true;
            });
            RunUntil(done);
            if (!error) {
                outcome_.Remote = EndpointText(endpoint);
                return;
            }
        }
        asio::error_code ignored;
        socket_.close(ignored);
        Raise(error == asio::error::connection_refused ? TProbeCause::ConnectRefused : TProbeCause::ConnectFailed,
              "cannot connect to " + what + ": " + error.message(), error.message());
    }

    static bool WouldBlock(const asio::error_code& error) {
        return error == asio::error::would_block || error == asio::error::try_again;
    }

    // Sleeps (under the current limit) until the socket is ready for `what`.
    void AwaitReady(tcp::socket::wait_type what) {
        bool done = false;
        asio::error_code error;
        socket_.async_wait(what, [&](const asio::error_code& ec) {
            error = ec;
            done = true;
        });
        RunUntil(done);
        if (error) Raise(TProbeCause::ConnectionClosed, "connection failed: " + error.message(), error.message());
    }

    void WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            asio::error_code error;
            const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
            if (WouldBlock(error)) {
                AwaitReady(tcp::socket::wait_write);
                continue;
            }
            if (error) Raise(TProbeCause::ConnectionClosed, "send failed: " + error.message(), error.message());
            bytes.remove_prefix(sent);
        }
    }

    // Reads what arrives, at most `size` bytes and at least one, under the
    // current limit. (Asio tries the read at once and waits only when
    // nothing is there yet.) A close or an error raises, named by `what`.
    std::size_t ReadSome(char* data, std::size_t size, const char* what) {
        bool done = false;
        asio::error_code error;
        std::size_t count = 0;
        socket_.async_read_some(asio::buffer(data, size), [&](const asio::error_code& ec, std::size_t n) {
            error = ec;
            count = n;
            done = true;
        });
        RunUntil(done);
        if (error == asio::error::eof) Raise(TProbeCause::ConnectionClosed, std::string(what) + ": connection closed early");
        if (error) Raise(TProbeCause::ConnectionClosed, std::string(what) + ": " + error.message(), error.message());
        return count;
    }

    // Reads until `buffer` holds `total` bytes.
    void ReadUpTo(std::string& buffer, std::size_t total, const char* what) {
        std::size_t have = buffer.size();
        if (have >= total) return;
        buffer.resize(total);
        while (have < total) have += ReadSome(&buffer[have], total - have, what);
    }

    // Reads a SOCKS reply exactly: as many bytes as the parser asks for.
    template <class Parse>
    TSocksReply ReadSocksReply(Parse parse, const char* what) {
        std::string buffer;
        for (;;) {
            const TSocksReply reply = parse(buffer);
            if (reply.Status != TSocksStatus::NeedMore) return reply;
            ReadUpTo(buffer, reply.Length, what);
        }
    }

    void Connect() {
        Arm(TPhase::Connect);
        switch (request_.Route) {
            case THttpRoute::Direct:
                ConnectTo(Resolve(request_.Host, request_.Port, false), request_.Host);
                break;
            case THttpRoute::HttpProxy:
                atProxy_ = true;
                ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the proxy");
                atProxy_ = false;
                break;
            case THttpRoute::Socks4:
                Socks4();
                break;
            case THttpRoute::Socks5:
                Socks5();
                break;
        }
        Disarm();
    }

    void Socks4() {
        const std::string userId = request_.ProxyLogin ? request_.ProxyUser : std::string();
        if (userId.find('\0') != std::string::npos) Raise(TProbeCause::InvalidTarget, "SOCKS 4 user id holds a NUL byte");
        if (request_.ProxyHost.empty()) Raise(TProbeCause::InvalidTarget, "no SOCKS proxy host");
        // SOCKS 4 carries only an IPv4 address: the target is resolved here.
        const TEndpoints targets = Resolve(request_.Host, request_.Port, true);
        std::optional<std::string> connect;
        for (const tcp::endpoint& entry : targets) {
            const asio::ip::address address = entry.address();
            if (!address.is_v4()) continue;
            const auto bytes = address.to_v4().to_bytes();
            connect = Socks4ConnectRequest({bytes[0], bytes[1], bytes[2], bytes[3]}, request_.Port, userId);
            break;
        }
        if (!connect) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + request_.Host);
        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        const TPhaseClock clock(outcome_.TimingsMs.Proxy);
        WriteAll(*connect);
        const TSocksReply reply = ReadSocksReply(Socks4ParseReply, "SOCKS 4 reply");
        if (reply.Status == TSocksStatus::Malformed) Raise(TProbeCause::BadReply, "the SOCKS 4 reply is not SOCKS 4");
        if (reply.Status != TSocksStatus::Granted) {
            Raise(TProbeCause::ProxyRejected,
                  "SOCKS 4 proxy refused the connection (" + std::to_string(reply.Code) + ")",
                  Socks4ReplyMeaning(reply.Code));
        }
        atProxy_ = false;
    }

    void Socks5() {
        // Everything that might not be sendable is built before anything is sent.
        const bool login = request_.ProxyLogin;
        std::optional<TSecretText> loginRequest;
        if (login) {
            loginRequest = Socks5LoginRequest(request_.ProxyUser, request_.ProxyPassword);
            if (!loginRequest) Raise(TProbeCause::InvalidTarget, "SOCKS 5 user or password longer than 255 bytes");
        }
        std::string target = Unbracket(request_.Host);
        if (request_.ResolveHere) {
            // The name resolved here, under the connect phase's limit; the
            // first address is sent.
            const TEndpoints addresses = Resolve(request_.Host, request_.Port, false);
            if (addresses.empty()) Raise(TProbeCause::ResolveFailed, "no address for " + request_.Host);
            target = addresses.front().address().to_string();
        }
        const std::optional<std::string> connect = Socks5ConnectRequest(target, request_.Port);
        if (!connect) Raise(TProbeCause::InvalidTarget, "host name not fit for SOCKS 5");
        if (request_.ProxyHost.empty()) Raise(TProbeCause::InvalidTarget, "no SOCKS proxy host");

        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        const TPhaseClock clock(outcome_.TimingsMs.Proxy);
        WriteAll(Socks5Greeting(login));
        const TSocksReply method = ReadSocksReply(
            [login](std::string_view bytes) { return Socks5ParseMethodReply(bytes, login); }, "SOCKS 5 method reply");
        if (method.Status == TSocksStatus::Malformed) Raise(TProbeCause::BadReply, "the SOCKS 5 method reply is not SOCKS 5");
        if (method.Status != TSocksStatus::Granted) {
            if (method.Code == kSocks5NoAcceptable) {
                Raise(TProbeCause::ProxyAuthUnsupported, "SOCKS 5 proxy accepts none of the offered methods",
                      "no acceptable authentication method");
            }
            Raise(TProbeCause::BadReply, "SOCKS 5 proxy chose a method that was not offered (" +
                                             std::to_string(method.Code) + ")");
        }
        if (method.Code == kSocks5UserPass) {
            WriteAll(*loginRequest);
            loginRequest->Wipe();  // sent: no need to keep it through the rest of the exchange
            const TSocksReply granted = ReadSocksReply(Socks5ParseLoginReply, "SOCKS 5 login reply");
            if (granted.Status == TSocksStatus::Malformed) Raise(TProbeCause::BadReply, "the SOCKS 5 login reply is malformed");
            if (granted.Status != TSocksStatus::Granted) {
                Raise(TProbeCause::ProxyAuthFailed, "SOCKS 5 login refused", "user name or password refused");
            }
        }
        WriteAll(*connect);
        const TSocksReply reply = ReadSocksReply(Socks5ParseConnectReply, "SOCKS 5 connect reply");
        if (reply.Status == TSocksStatus::Malformed) Raise(TProbeCause::BadReply, "the SOCKS 5 reply is not SOCKS 5");
        if (reply.Status != TSocksStatus::Granted) {
            Raise(TProbeCause::ProxyRejected,
                  "SOCKS 5 proxy refused the connection (" + std::to_string(reply.Code) + ")",
                  Socks5ReplyMeaning(reply.Code));
        }
        atProxy_ = false;
    }

    void ExchangeHead() {
        // One limit for the whole phase, from the moment the request is
        // written until the reply head is complete: a peer that trickles its
        // head a byte at a time cannot stretch the phase by keeping each read
        // short. The head comes in reads of up to 4 KiB.
        Arm(TPhase::Read);
        const TPhaseClock clock(outcome_.TimingsMs.Reply);
        WriteAll(request_.Head);

        std::string received;
        char chunk[4096];
        // A close after a 1xx head is a close before the reply: the detail
        // names the interim code that came.
        std::string reading = "reply head";
        for (;;) {
            const std::size_t count = ReadSome(chunk, sizeof chunk, reading.c_str());
            received.append(chunk, count);
            const TReplyHead head = ParseReplyHead(received);
            if (head.Interim != 0) reading = "reply head after an interim " + std::to_string(head.Interim) + " reply";
            switch (head.State) {
                case THeadState::Complete:
                    ApplyReplyRule(head, request_.Route == THttpRoute::HttpProxy, outcome_);
                    return;
                case THeadState::Malformed:
                    Raise(TProbeCause::BadReply, "the reply is not HTTP");
                case THeadState::TooLarge:
                    Raise(TProbeCause::BadReply, "the reply head is too large");
                case THeadState::Incomplete:
                    break;
            }
        }
    }

    const THttpRequest& request_;
    THttpCancel& cancel_;
    THandlerRoom posted_;  // for what other threads post to io_, which it outlives
    asio::io_context io_;  // run by this thread alone (concurrency hint 1); cancels post to it
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<TNameLookup> lookup_;  // while a name is being looked up
    bool lookupDone_ = false;
    tcp::socket socket_;
    TSteady::time_point deadline_{};
    bool limited_ = false;
    TPhase phase_ = TPhase::Connect;
    bool deadlineHit_ = false;
    bool givenUp_ = false;
    bool cancelled_ = false;
    TSteady::time_point start_{};
    TProbeOutcome outcome_;
    bool atProxy_ = false;  // the step under way concerns the proxy
};

class TAsioTransport final : public IHttpTransport {
public:
    // Every wait runs under RunUntil, name lookups included (their thread is
    // abandoned, not waited for).
    bool HonoursGiveUp() const noexcept override { return true; }

    TProbeOutcome Head(const THttpRequest& request, THttpCancel& cancel) override {
        // The worker's own use of the socket layer, from before the request's
        // io_context and socket are made to after they are gone: a worker
        // given up on still has the layer started while it ends.
        const TSocketLayerUse sockets;
        try {
            if (!sockets.Started()) {
                TProbeOutcome outcome;
                outcome.Cause = TProbeCause::ConnectFailed;
                outcome.Detail = "the system's socket layer did not start (error " + std::to_string(sockets.Error()) + ")";
                return outcome;
            }
            TRequestRun run(request, cancel);
            return run.Go();
        } catch (const std::bad_alloc&) {
            throw;  // memory, not the route, failed: the caller's test fails as a whole
        } catch (const std::exception& e) {
            TProbeOutcome outcome;
            outcome.Cause = TProbeCause::ConnectFailed;  // no socket, no thread
            outcome.Detail = e.what();
            if (const auto* system = dynamic_cast<const std::system_error*>(&e)) outcome.OsError = system->code().message();
            return outcome;
        } catch (...) {
            TProbeOutcome outcome;
            outcome.Cause = TProbeCause::ConnectFailed;
            return outcome;
        }
    }
};

std::atomic<IHttpTransport*> gTransport{nullptr};

}  // namespace

IHttpTransport& DefaultHttpTransport() {
    // Never destroyed: a worker given up on may still be inside it while the
    // process ends and the library's static objects go.
    static TAsioTransport* const transport = new TAsioTransport;
    return *transport;
}

IHttpTransport& CurrentHttpTransport() {
    IHttpTransport* t = gTransport.load(std::memory_order_acquire);
    return t ? *t : DefaultHttpTransport();
}

void SetHttpTransport(IHttpTransport* transport) { gTransport.store(transport, std::memory_order_release); }

}  // namespace upcheck
