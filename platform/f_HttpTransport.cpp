// The default HTTP transport, for POSIX and Windows alike: each request runs
// on the calling (worker) thread over one non-blocking socket
// (platform/f_ProbeSocket.h), each wait bounded by the phase's deadline or
// the request's give-up point, whichever comes first, and ended at once by
// a cancel from another thread. The transport resolves names, connects to
// each address in turn, keeps the phase clock and is the stream
// (protocol/f_ProbeStream.h) that the handshakes and the HEAD exchange
// (protocol/f_Handshake.h) run over; what is sent and what an answer means
// is theirs. Nothing but the socket is made per request: no event loop, no
// timer, no wake-up descriptor (a system call or two per wait and per
// transfer, as a bare exchange makes).

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/f_HostPort.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_NameLookup.h"
#include "platform/f_ProbeSocket.h"
#include "platform/f_SecurityLogin.h"
#include "platform/f_SocketLayer.h"
#include "protocol/f_Handshake.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_ProbeStream.h"
#include "protocol/f_Socks.h"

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

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// "127.0.0.1:3128", "[::1]:80".
std::string EndpointText(const TSocketAddress& endpoint) {
    const std::string address = IpAddressText(endpoint);
    return (endpoint.V6 ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.Port);
}

// One request from resolution to the reply head.
class TRequestRun final : public IProbeStream {
public:
    TRequestRun(const THttpRequest& request, THttpCancel& cancel) : request_(request), cancel_(cancel) {}

    ~TRequestRun() {
        cancel_.Detach();
        // A lookup still running when the request ends (deadline, cancel)
        // finishes on its own and no longer reaches this request.
        if (lookup_) lookup_->Abandon();
    }

    TProbeOutcome Go() {
        start_ = TSteady::now();
        // The cancel ends the socket's wait under way and every later one,
        // and wakes a wait for a name lookup. It never blocks but for the
        // two short locks.
        if (!cancel_.Attach([this] {
                socket_.Interrupt();
                std::lock_guard<std::mutex> guard(lookupLock_);
                lookupWake_.notify_all();
            }))
            return Fail(TProbeFailure{TProbeCause::Cancelled, "cancelled before the request started", {}});
        try {
            Connect();
            if (request_.Route == THttpRoute::HttpProxy && request_.LoginRounds) {
                LoginRounds();
            } else {
                if (request_.Route == THttpRoute::HttpProxy) outcome_.AuthUsed = request_.ProxyBasicInHead ? "basic" : "none";
                if (auto failure = RunHeadExchange(*this, request_.Head, request_.Route == THttpRoute::HttpProxy, outcome_))
                    throw std::move(*failure);
            }
        } catch (const TProbeFailure& failure) {
            return Fail(failure);
        }
        EndPhaseClock();
        outcome_.ProxyAnswered = proxyAnswered_;
        outcome_.TimingsMs.Total = Milliseconds(TSteady::now() - start_);
        return std::move(outcome_);
    }

    // --- IProbeStream ------------------------------------------------------

    // The connect deadline starts with the first of Resolve, Connect and
    // Proxy; Reply has a deadline of its own.
    void EnterPhase(TProbePhase phase) override {
        EndPhaseClock();
        const bool newDeadline = phase == TProbePhase::Reply ? phase_ != TProbePhase::Reply || !started_
                                                             : phase_ == TProbePhase::Reply || !started_;
        phase_ = phase;
        started_ = true;
        if (newDeadline) Arm();
        if (phase == TProbePhase::Reply && loginBound_ && !loginCap_ && limited_) loginCap_ = deadline_;
        std::optional<double>& slot = TimingOf(phase);
        if (!slot) slot = 0.0;
        phaseStart_ = TSteady::now();
        clocked_ = true;
    }

    // Tried at once; waits only when the socket would block.
    void WriteAll(std::string_view bytes) override {
        readAhead_ = false;  // what answers this write is yet to come
        while (!bytes.empty()) {
            int error = 0;
            const long sent = socket_.Send(bytes.data(), bytes.size(), error);
            if (sent >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                if (!bytes.empty()) socket_.WritePending();
                continue;
            }
            if (TProbeSocket::WouldBlock(error)) {
                socket_.WritePending();
                AwaitReady(TProbeSocket::TReady::Writable);
                continue;
            }
            if (socket_.Interrupted()) throw CancelledFailure();
            throw SendFailure(TProbeSocket::ErrorText(error));
        }
    }

    // Waits before it reads, as an answer takes a round trip, unless the
    // last read filled its buffer (then more may be there already).
    std::size_t ReadSome(char* data, std::size_t size, std::string_view what) override {
        bool tryNow = readAhead_;
        for (;;) {
            if (!tryNow) AwaitReady(TProbeSocket::TReady::Readable);
            tryNow = false;
            int error = 0;
            const long got = socket_.Receive(data, size, error);
            if (got > 0) {
                if (phase_ == TProbePhase::Proxy) proxyAnswered_ = true;
                readAhead_ = static_cast<std::size_t>(got) == size;
                return static_cast<std::size_t>(got);
            }
            if (socket_.Interrupted()) throw CancelledFailure();  // the interrupt shut the socket down
            if (got == 0) throw ClosedEarlyFailure(what);
            if (TProbeSocket::WouldBlock(error)) continue;
            throw ReadFailure(what, TProbeSocket::ErrorText(error));
        }
    }

    // A login's next round on a new connection to the HTTP proxy, its name
    // looked up again (an address literal needs no lookup). Its waits stay
    // inside the login's bound (Bound).
    void Reconnect() override {
        if (request_.Route != THttpRoute::HttpProxy) IProbeStream::Reconnect();
        socket_.Close();
        readAhead_ = false;
        atProxy_ = true;
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the proxy");
        atProxy_ = false;
    }

private:
    using TSteady = std::chrono::steady_clock;
    using TEndpoints = std::vector<TSocketAddress>;

    // The command's login rounds (protocol/f_Handshake.h). Every request of
    // them, a reconnect's included, stays inside the reply phase's first
    // deadline and the give-up point.
    void LoginRounds() {
        const THttpLoginRounds& rounds = *request_.LoginRounds;
        loginBound_ = true;
        TLoginRounds plan;
        plan.Mode = rounds.Mode;
        plan.Target = rounds.Target;
        plan.HasLogin = rounds.HasLogin;
        plan.User = request_.ProxyUser;
        plan.Password = request_.ProxyPassword.view();
        plan.ProxyHost = request_.ProxyHost;
        plan.StartSession = [](TAuthScheme scheme, const TLoginIdentity& identity, std::string& whyNot) {
            TLoginStart start = StartSystemLogin(scheme, identity);
            if (!start.Session) whyNot = start.WhyNot;
            return std::move(start.Session);
        };
        plan.MakeCnonce = [] { return RandomCnonce(); };
        plan.StepDeadline = [this] {
            const TBound bound = Bound();
            TStepDeadline step;
            step.At = bound.Until ? *bound.Until : TSteady::now() + std::chrono::hours(24);
            step.GiveUp = bound.GiveUpFirst;
            return step;
        };
        if (auto failure = RunLoginRounds(*this, plan, outcome_)) throw std::move(*failure);
    }

    // 16 bytes from the system's random source, in hex.
    static std::string RandomCnonce() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::random_device source;
        std::string text;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t word = source();
            for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kHex[(word >> shift) & 0x0F]);
        }
        return text;
    }

    TProbeOutcome Fail(const TProbeFailure& failure) {
        EndPhaseClock();
        outcome_.Cause = failure.Cause;
        // Bytes of another proxy protocol on an HTTP proxy's port are the
        // proxy's answer; a login round may have put the failure on the
        // proxy already.
        outcome_.AtProxy = outcome_.AtProxy || atProxy_ || failure.Cause == TProbeCause::ProxyProtocolMismatch;
        outcome_.ProxyAnswered = proxyAnswered_;
        outcome_.Detail = failure.Detail;
        outcome_.OsError = failure.OsError;
        outcome_.TimingsMs.Total = Milliseconds(TSteady::now() - start_);
        return std::move(outcome_);
    }

    [[noreturn]] void Raise(TProbeCause cause, std::string detail, std::string osError = {}) {
        throw TProbeFailure{cause, std::move(detail), std::move(osError)};
    }

    std::optional<double>& TimingOf(TProbePhase phase) {
        switch (phase) {
            case TProbePhase::Resolve: return outcome_.TimingsMs.Resolve;
            case TProbePhase::Connect: return outcome_.TimingsMs.Connect;
            case TProbePhase::Proxy: return outcome_.TimingsMs.Proxy;
            case TProbePhase::Reply: break;
        }
        return outcome_.TimingsMs.Reply;
    }

    // Adds the time since the phase under way began to its timing.
    void EndPhaseClock() {
        if (!clocked_) return;
        std::optional<double>& slot = TimingOf(phase_);
        *slot += Milliseconds(TSteady::now() - phaseStart_);
        clocked_ = false;
    }

    // Starts a limit of T milliseconds from now for the phase (none for T = 0).
    void Arm() {
        limited_ = request_.TimeoutMs > 0;
        if (limited_) deadline_ = TSteady::now() + std::chrono::milliseconds(request_.TimeoutMs);
    }

    // The end of the waits from now on: the phase's limit or the request's
    // give-up point, whichever comes first; none when neither is set.
    // During login rounds (loginCap_) the first reply deadline bounds every
    // later phase too, the reconnects' included: the whole login has the
    // reply phase's T.
    struct TBound {
        std::optional<TSteady::time_point> Until;
        bool GiveUpFirst = false;
        bool LoginCapFirst = false;
    };
    TBound Bound() const {
        TBound bound;
        const bool givesUp = request_.GiveUpAt.has_value();
        bound.GiveUpFirst = givesUp && (!limited_ || *request_.GiveUpAt < deadline_);
        if (bound.GiveUpFirst) {
            bound.Until = *request_.GiveUpAt;
        } else if (limited_) {
            bound.Until = deadline_;
        }
        if (loginCap_ && (!bound.Until || *loginCap_ < *bound.Until)) {
            bound.Until = *loginCap_;
            bound.GiveUpFirst = false;
            bound.LoginCapFirst = true;
        }
        return bound;
    }

    [[noreturn]] void RaiseTimedOut(const TBound& bound) {
        if (bound.GiveUpFirst) throw GivenUpFailure();
        if (bound.LoginCapFirst) throw DeadlineFailure(TProbePhase::Reply);
        throw DeadlineFailure(phase_);
    }

    // Sleeps (under the current bound) until the socket is ready for `what`;
    // a cancel, the deadline or the give-up point raise here.
    void AwaitReady(TProbeSocket::TReady what) {
        const TBound bound = Bound();
        int error = 0;
        switch (socket_.Wait(what, bound.Until ? &*bound.Until : nullptr, error)) {
            case TProbeSocket::TWait::Ready: return;
            case TProbeSocket::TWait::Interrupted: throw CancelledFailure();
            case TProbeSocket::TWait::TimedOut: RaiseTimedOut(bound);
            case TProbeSocket::TWait::Failed: break;
        }
        const std::string text = TProbeSocket::ErrorText(error);
        Raise(TProbeCause::ConnectionClosed, "connection failed: " + text, text);
    }

    // The addresses of `host`. An IP literal is its own address and needs no
    // lookup; a name is looked up on a thread of its own (platform/
    // f_NameLookup.h) under the connect phase's limit, so that a deadline or
    // a cancel ends the wait at once even while the system's resolver hangs.
    TEndpoints Resolve(const std::string& host, std::uint16_t port, bool ipv4Only) {
        EnterPhase(TProbePhase::Resolve);
        const std::string name(Unbracket(host));
        if (std::optional<TSocketAddress> literal = ParseIpLiteral(name)) {
            if (ipv4Only && literal->V6) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + name);
            literal->Port = port;
            return TEndpoints{*literal};
        }

        {
            std::lock_guard<std::mutex> guard(lookupLock_);
            lookupDone_ = false;
        }
        // onDone may run at once on this thread (the cap on abandoned
        // lookups), so no lock is held here.
        lookup_ = TNameLookup::Start(name, ipv4Only, [this] {
            std::lock_guard<std::mutex> guard(lookupLock_);
            lookupDone_ = true;
            lookupWake_.notify_all();
        });
        {
            const TBound bound = Bound();
            std::unique_lock<std::mutex> lock(lookupLock_);
            while (!lookupDone_ && !socket_.Interrupted()) {
                if (!bound.Until) {
                    lookupWake_.wait(lock);
                } else if (TSteady::now() >= *bound.Until) {
                    lock.unlock();
                    RaiseTimedOut(bound);
                } else {
                    lookupWake_.wait_until(lock, *bound.Until);
                }
            }
        }
        if (socket_.Interrupted()) throw CancelledFailure();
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
            TSocketAddress endpoint;
            endpoint.V6 = entry.V6;
            endpoint.Bytes = entry.Bytes;
            endpoint.Port = port;
            endpoints.push_back(endpoint);
        }
        return endpoints;
    }

    // Tries each address in turn, on a socket of its own (platform/
    // f_ProbeSocket.h: never inherited, non-blocking, no Nagle delay on the
    // probe's writes).
    void ConnectTo(const TEndpoints& endpoints, const std::string& what) {
        EnterPhase(TProbePhase::Connect);
        std::string failure = "Host not found (authoritative)";  // no address at all
        bool refused = false;
        for (const TSocketAddress& endpoint : endpoints) {
            const int made = socket_.Open(endpoint.V6);
            if (made == TProbeSocket::kInterrupted) throw CancelledFailure();
            if (made != 0) {
                const std::string text = TProbeSocket::ErrorText(made);
                Raise(TProbeCause::ConnectFailed, "cannot make a socket: " + text, text);
            }
            int error = socket_.StartConnect(endpoint);
            if (error == TProbeSocket::kInProgress) {
                const TBound bound = Bound();
                int waitError = 0;
                switch (socket_.Wait(TProbeSocket::TReady::Connected, bound.Until ? &*bound.Until : nullptr, waitError)) {
                    case TProbeSocket::TWait::Ready: error = socket_.ConnectResult(); break;
                    case TProbeSocket::TWait::Interrupted: throw CancelledFailure();
                    case TProbeSocket::TWait::TimedOut: RaiseTimedOut(bound);
                    case TProbeSocket::TWait::Failed: error = waitError; break;
                }
            }
            if (error == 0) {
                outcome_.Remote = EndpointText(endpoint);
                return;
            }
            if (socket_.Interrupted()) throw CancelledFailure();
            failure = TProbeSocket::ErrorText(error);
            refused = TProbeSocket::Refused(error);
        }
        socket_.Close();
        Raise(refused ? TProbeCause::ConnectRefused : TProbeCause::ConnectFailed,
              "cannot connect to " + what + ": " + failure, failure);
    }

    void Connect() {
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
    }

    void Socks4() {
        const std::string userId = request_.ProxyLogin ? request_.ProxyUser : std::string();
        if (userId.find('\0') != std::string::npos) Raise(TProbeCause::InvalidTarget, "SOCKS 4 user id holds a NUL byte");
        if (request_.ProxyHost.empty()) Raise(TProbeCause::InvalidTarget, "no SOCKS proxy host");
        // SOCKS 4 carries only an IPv4 address: the target is resolved here.
        const TEndpoints targets = Resolve(request_.Host, request_.Port, true);
        std::optional<std::string> connect;
        for (const TSocketAddress& entry : targets) {
            if (entry.V6) continue;
            connect = Socks4ConnectRequest({entry.Bytes[0], entry.Bytes[1], entry.Bytes[2], entry.Bytes[3]}, request_.Port,
                                           userId);
            break;
        }
        if (!connect) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + request_.Host);
        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        if (auto failure = RunSocks4Handshake(*this, *connect)) throw std::move(*failure);
        atProxy_ = false;
    }

    void Socks5() {
        // Everything that might not be sendable is built before anything is sent.
        std::optional<TSecretText> loginRequest;
        if (request_.ProxyLogin) {
            loginRequest = Socks5LoginRequest(request_.ProxyUser, request_.ProxyPassword);
            if (!loginRequest) Raise(TProbeCause::InvalidTarget, "SOCKS 5 user or password longer than 255 bytes");
        }
        std::string target(Unbracket(request_.Host));
        if (request_.ResolveHere) {
            // The name resolved here, under the connect phase's limit; the
            // first address is sent.
            const TEndpoints addresses = Resolve(request_.Host, request_.Port, false);
            if (addresses.empty()) Raise(TProbeCause::ResolveFailed, "no address for " + request_.Host);
            target = IpAddressText(addresses.front());
        }
        const std::optional<std::string> connect = Socks5ConnectRequest(target, request_.Port);
        if (!connect) Raise(TProbeCause::InvalidTarget, "host name not fit for SOCKS 5");
        if (request_.ProxyHost.empty()) Raise(TProbeCause::InvalidTarget, "no SOCKS proxy host");

        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        if (auto failure = RunSocks5Handshake(*this, loginRequest ? &*loginRequest : nullptr, *connect))
            throw std::move(*failure);
        atProxy_ = false;
    }

    const THttpRequest& request_;
    THttpCancel& cancel_;
    TProbeSocket socket_;  // its Interrupt is the cancel
    std::mutex lookupLock_;  // lookupDone_, against the lookup's thread and the cancel
    std::condition_variable lookupWake_;
    bool lookupDone_ = false;
    std::shared_ptr<TNameLookup> lookup_;  // while a name is being looked up
    TSteady::time_point deadline_{};
    bool limited_ = false;
    TProbePhase phase_ = TProbePhase::Resolve;
    bool started_ = false;    // a phase has been entered
    bool clocked_ = false;    // phase_'s clock runs from phaseStart_
    bool readAhead_ = false;  // the last read filled its buffer
    TSteady::time_point phaseStart_{};
    TSteady::time_point start_{};
    TProbeOutcome outcome_;
    bool atProxy_ = false;  // the step under way concerns the proxy
    bool loginBound_ = false;  // login rounds run: the first reply deadline becomes loginCap_
    std::optional<TSteady::time_point> loginCap_;
    bool proxyAnswered_ = false;  // a byte came from the proxy in its handshake
};

class TSocketTransport final : public IHttpTransport {
public:
    // Every wait is bounded by the give-up point, name lookups included
    // (their thread is abandoned, not waited for).
    bool HonoursGiveUp() const noexcept override { return true; }

    TProbeOutcome Head(const THttpRequest& request, THttpCancel& cancel) override {
        // The worker's own use of the socket layer, from before the request's
        // socket is made to after it is gone: a worker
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
    static TSocketTransport* const transport = new TSocketTransport;
    return *transport;
}

IHttpTransport& CurrentHttpTransport() {
    IHttpTransport* t = gTransport.load(std::memory_order_acquire);
    return t ? *t : DefaultHttpTransport();
}

void SetHttpTransport(IHttpTransport* transport) { gTransport.store(transport, std::memory_order_release); }

}  // namespace upcheck
