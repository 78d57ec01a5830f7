// The default HTTP transport, for POSIX and Windows alike: each request runs
// on the calling (worker) thread over one non-blocking socket
// (platform/f_ProbeSocket.h), each wait bounded by the phase's deadline or
// the request's give-up point, whichever comes first, and ended at once by
// a cancel from another thread. The transport resolves names, connects to
// a name's addresses (its IPv4 ones raced, see ConnectTo), keeps the phase
// clock and is the stream
// (protocol/f_ProbeStream.h) that the handshakes and the HEAD exchange
// (protocol/f_Handshake.h) run over; what is sent and what an answer means
// is theirs. Nothing but the socket is made per request: no event loop, no
// timer, no wake-up descriptor (a system call or two per wait and per
// transfer, as a bare exchange makes).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <memory>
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
                InterruptSpares();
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
        ConnectTo(request_.ProxyHost, true, Resolve(request_.ProxyHost, request_.ProxyPort, false), "the proxy");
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
        resolvedLiteral_ = false;
        if (std::optional<TSocketAddress> literal = ParseIpLiteral(name)) {
            if (ipv4Only && literal->V6) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + name);
            literal->Port = port;
            resolvedLiteral_ = true;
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

    // The addresses of a name, listed for the report (outcome_.Addresses):
    // those of the family to use, in the resolver's order, then the others;
    // at most kMaxListedAddresses. The family to use is the suite's
    // client's: IPv4 when the name has an IPv4 address, IPv6 otherwise (or
    // IPv6 alone for a request that asks for it). `ordered` gets the listed
    // addresses in that order; the count of the family to use comes back.
    std::size_t ListAddresses(const std::string& host, bool proxy, const TEndpoints& endpoints, TEndpoints& ordered) {
        bool haveV4 = false;
        for (const TSocketAddress& endpoint : endpoints) haveV4 = haveV4 || !endpoint.V6;
        const bool useV6 = request_.Ipv6Only || !haveV4;
        ordered.clear();
        for (const TSocketAddress& endpoint : endpoints) {
            if (endpoint.V6 == useV6) ordered.push_back(endpoint);
        }
        const std::size_t usable = ordered.size();
        for (const TSocketAddress& endpoint : endpoints) {
            if (endpoint.V6 != useV6) ordered.push_back(endpoint);
        }
        TNameAddresses& entry = outcome_.Addresses.emplace_back();
        entry.Name = std::string(Unbracket(host));
        entry.Proxy = proxy;
        entry.Literal = resolvedLiteral_;
        if (usable > 0) entry.UsedV6 = useV6;
        if (ordered.size() > kMaxListedAddresses) {
            entry.NotListed = ordered.size() - kMaxListedAddresses;
            ordered.resize(kMaxListedAddresses);
        }
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            TAddressTried& address = entry.Addresses.emplace_back();
            address.Address = IpAddressText(ordered[i]);
            address.V6 = ordered[i].V6;
            address.Result = i < usable ? TAddressResult::NotTriedTimeUp
                             : address.V6 ? TAddressResult::NotTriedIpv6
                                          : TAddressResult::NotTriedIpv4;
        }
        return std::min(usable, ordered.size());
    }

    // The address of a name that is sent to a SOCKS proxy when the name is
    // resolved here: the first of the family to use (listed as sent, the
    // others of that family as not sent). Nullopt when there is none.
    std::optional<TSocketAddress> AddressForProxy(const std::string& host, const TEndpoints& endpoints) {
        TEndpoints ordered;
        const std::size_t usable = ListAddresses(host, false, endpoints, ordered);
        if (usable == 0) return std::nullopt;
        std::vector<TAddressTried>& listed = outcome_.Addresses.back().Addresses;
        for (std::size_t i = 0; i < usable; ++i)
            listed[i].Result = i == 0 ? TAddressResult::SentToProxy : TAddressResult::NotSent;
        return ordered.front();
    }

    // A socket for the next attempt of the race: the request's own when it
    // is free, else a spare (made once, kept until the request ends, so
    // that the cancel can reach it at any moment).
    TProbeSocket& FreeSocket(const std::vector<TProbeSocket*>& connecting) {
        const auto busy = [&](const TProbeSocket* socket) {
            return std::find(connecting.begin(), connecting.end(), socket) != connecting.end();
        };
        if (!busy(&socket_)) return socket_;
        for (const std::unique_ptr<TProbeSocket>& spare : spares_) {
            if (!busy(spare.get())) return *spare;
        }
        auto made = std::make_unique<TProbeSocket>();
        std::lock_guard<std::mutex> guard(spareLock_);
        // The cancel interrupts socket_ before it takes this lock: a cancel
        // that came first is seen here, a later one reaches the new socket.
        if (socket_.Interrupted()) made->Interrupt();
        spares_.push_back(std::move(made));
        return *spares_.back();
    }

    void InterruptSpares() noexcept {
        std::lock_guard<std::mutex> guard(spareLock_);
        for (const std::unique_ptr<TProbeSocket>& spare : spares_) spare->Interrupt();
    }

    // Connects to the addresses of `host` that ListAddresses picks, each on
    // a socket of its own (platform/f_ProbeSocket.h: never inherited,
    // non-blocking, no Nagle delay on the probe's writes), raced in the
    // manner of RFC 8305: the next attempt starts 250 ms after the one
    // before, or at once when every one before has failed; the first
    // connection made wins and becomes the request's socket, the others are
    // closed; all under the connect phase's deadline. A silent first address
    // thus costs 250 ms, not the whole time-out. One address makes one
    // socket, one connect and one wait, as before the race.
    void ConnectTo(const std::string& host, bool proxy, const TEndpoints& endpoints, const std::string& what) {
        EnterPhase(TProbePhase::Connect);
        TEndpoints ordered;
        const std::size_t tried = ListAddresses(host, proxy, endpoints, ordered);
        const std::size_t entryIndex = outcome_.Addresses.size() - 1;
        const auto result = [&](std::size_t i) -> TAddressTried& { return outcome_.Addresses[entryIndex].Addresses[i]; };
        if (tried == 0) {
            Raise(TProbeCause::ResolveFailed,
                  std::string(request_.Ipv6Only ? "no IPv6 address for " : "no address for ") + std::string(Unbracket(host)));
        }
        constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
        static_assert(TProbeSocket::kMaxRacedSockets >= kMaxListedAddresses, "every address tried can be waited on");
        std::vector<TProbeSocket*> connecting;  // the attempts under way...
        std::vector<std::size_t> connectingIndex;  // ...and the address each one is for
        std::size_t next = 0;
        TSteady::time_point nextAt{};
        std::string failure;
        bool refused = false;
        std::optional<std::size_t> won;
        TProbeSocket* winner = nullptr;

        const auto settleFailed = [&](std::size_t i, int error) {
            failure = TProbeSocket::ErrorText(error);
            refused = TProbeSocket::Refused(error);
            result(i).Result = refused ? TAddressResult::Refused : TAddressResult::Failed;
            result(i).OsError = failure;
        };
        // Ends every attempt under way as `pending`, the addresses not yet
        // tried as `untried`.
        const auto endRace = [&](TAddressResult pending, TAddressResult untried) {
            for (std::size_t k = 0; k < connecting.size(); ++k) {
                result(connectingIndex[k]).Result = pending;
                connecting[k]->Close();
            }
            connecting.clear();
            connectingIndex.clear();
            for (std::size_t i = next; i < tried; ++i) result(i).Result = untried;
            next = tried;
        };
        const auto cancelled = [&]() -> TProbeFailure {
            endRace(TAddressResult::Cancelled, TAddressResult::NotTriedCancelled);
            return CancelledFailure();
        };

        while (!won) {
            if (socket_.Interrupted()) throw cancelled();
            if (next < tried && (connecting.empty() || TSteady::now() >= nextAt)) {
                const std::size_t i = next++;
                TProbeSocket& socket = FreeSocket(connecting);
                const int made = socket.Open(ordered[i].V6);
                if (made == TProbeSocket::kInterrupted) throw cancelled();
                if (made != 0) {
                    const std::string text = TProbeSocket::ErrorText(made);
                    result(i).Result = TAddressResult::Failed;
                    result(i).OsError = text;
                    endRace(TAddressResult::Cancelled, TAddressResult::NotTriedCancelled);
                    Raise(TProbeCause::ConnectFailed, "cannot make a socket: " + text, text);
                }
                const int error = socket.StartConnect(ordered[i]);
                if (error == 0) {
                    won = i;
                    winner = &socket;
                } else if (error == TProbeSocket::kInProgress) {
                    connecting.push_back(&socket);
                    connectingIndex.push_back(i);
                    nextAt = TSteady::now() + kAttemptDelay;
                } else {
                    settleFailed(i, error);
                    socket.Close();
                }
                continue;
            }
            if (connecting.empty()) break;  // every address tried has failed

            const TBound bound = Bound();
            std::optional<TSteady::time_point> until = bound.Until;
            const bool staggered = next < tried && (!until || nextAt < *until);
            if (staggered) until = nextAt;
            int waitError = 0;
            switch (TProbeSocket::WaitConnecting(connecting.data(), connecting.size(), until ? &*until : nullptr,
                                                 waitError)) {
                case TProbeSocket::TWait::Interrupted: throw cancelled();
                case TProbeSocket::TWait::TimedOut:
                    if (staggered) continue;  // the next attempt's turn
                    if (bound.GiveUpFirst) {
                        endRace(TAddressResult::Cancelled, TAddressResult::NotTriedCancelled);
                    } else {
                        endRace(TAddressResult::Silent, TAddressResult::NotTriedTimeUp);
                    }
                    RaiseTimedOut(bound);
                case TProbeSocket::TWait::Failed:
                    // The wait itself failed: every attempt under way ends with its error.
                    for (std::size_t k = 0; k < connecting.size(); ++k) {
                        settleFailed(connectingIndex[k], waitError);
                        connecting[k]->Close();
                    }
                    connecting.clear();
                    connectingIndex.clear();
                    continue;
                case TProbeSocket::TWait::Ready: break;
            }
            // The finished attempts, in the order they were started: the
            // first that made its connection wins.
            for (std::size_t k = 0; k < connecting.size();) {
                if (!connecting[k]->ConnectSettled()) {
                    ++k;
                    continue;
                }
                const int error = connecting[k]->ConnectResult();
                if (error == 0 && !won) {
                    won = connectingIndex[k];
                    winner = connecting[k];
                } else if (error != 0) {
                    settleFailed(connectingIndex[k], error);
                    connecting[k]->Close();
                } else {
                    ++k;  // made as well, after the winner: closed as overtaken below
                    continue;
                }
                connecting.erase(connecting.begin() + static_cast<std::ptrdiff_t>(k));
                connectingIndex.erase(connectingIndex.begin() + static_cast<std::ptrdiff_t>(k));
            }
            if (!won && socket_.Interrupted()) throw cancelled();
        }
        if (!won) {
            socket_.Close();
            Raise(refused ? TProbeCause::ConnectRefused : TProbeCause::ConnectFailed,
                  "cannot connect to " + what + ": " + failure, failure);
        }
        result(*won).Result = TAddressResult::Answered;
        endRace(TAddressResult::Overtaken, TAddressResult::NotTriedConnected);
        // The winner becomes the request's socket; what the others held is closed.
        if (winner != &socket_) {
            socket_.SwapConnection(*winner);
            winner->Close();
        }
        for (const std::unique_ptr<TProbeSocket>& spare : spares_) spare->Close();
        outcome_.Remote = EndpointText(ordered[*won]);
    }

    void Connect() {
        switch (request_.Route) {
            case THttpRoute::Direct:
                ConnectTo(request_.Host, false, Resolve(request_.Host, request_.Port, false), request_.Host);
                break;
            case THttpRoute::HttpProxy:
                atProxy_ = true;
                ConnectTo(request_.ProxyHost, true, Resolve(request_.ProxyHost, request_.ProxyPort, false), "the proxy");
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
        if (const std::optional<TSocketAddress> entry = AddressForProxy(request_.Host, targets); entry && !entry->V6) {
            connect = Socks4ConnectRequest({entry->Bytes[0], entry->Bytes[1], entry->Bytes[2], entry->Bytes[3]},
                                           request_.Port, userId);
        }
        if (!connect) Raise(TProbeCause::ResolveFailed, "no IPv4 address for " + request_.Host);
        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(request_.ProxyHost, true, Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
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
            // The name resolved here, under the connect phase's limit; its
            // first address of the family the suite's client uses (IPv4 when
            // it has one) is sent.
            const TEndpoints addresses = Resolve(request_.Host, request_.Port, false);
            const std::optional<TSocketAddress> sent = AddressForProxy(request_.Host, addresses);
            if (!sent) Raise(TProbeCause::ResolveFailed, "no address for " + request_.Host);
            target = IpAddressText(*sent);
        }
        const std::optional<std::string> connect = Socks5ConnectRequest(target, request_.Port);
        if (!connect) Raise(TProbeCause::InvalidTarget, "host name not fit for SOCKS 5");
        if (request_.ProxyHost.empty()) Raise(TProbeCause::InvalidTarget, "no SOCKS proxy host");

        atProxy_ = true;  // from here on every failure is the proxy's (or its answer about the server)
        ConnectTo(request_.ProxyHost, true, Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        if (auto failure = RunSocks5Handshake(*this, loginRequest ? &*loginRequest : nullptr, *connect))
            throw std::move(*failure);
        atProxy_ = false;
    }

    const THttpRequest& request_;
    THttpCancel& cancel_;
    TProbeSocket socket_;  // its Interrupt is the cancel
    // The race's other sockets (ConnectTo); the cancel interrupts them too.
    std::mutex spareLock_;  // spares_, against the cancel
    std::vector<std::unique_ptr<TProbeSocket>> spares_;
    bool resolvedLiteral_ = false;  // the last Resolve was of an IP literal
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
