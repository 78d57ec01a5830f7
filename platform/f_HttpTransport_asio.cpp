// The default HTTP transport on standalone Asio, for POSIX and Windows alike:
// each request runs on an io_context of its own on the calling (worker)
// thread. Deadlines and cancellation stop the io_context; whether a request
// timed out is read from the run's own flag, never from the error code of the
// aborted operation (that code differs between systems).

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"
#include "platform/f_HttpTransport.h"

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
    THttpFailure Kind;
    std::string Detail;
};

// One request from resolution to the reply head. Deadlines are points on the
// steady clock that bound the io_context's waits (run_one_until), so no timer
// object is needed; a cancel posts a handler that stops the io_context.
class TRequestRun {
public:
    TRequestRun(const THttpRequest& request, THttpCancel& cancel)
        : request_(request), cancel_(cancel), io_(1), socket_(io_) {}

    ~TRequestRun() { cancel_.Detach(); }

    THttpReply Go() {
        if (!cancel_.Attach([this] { asio::post(io_, [this] {
                cancelled_ = true;
                Halt();
            }); }))
            return Fail(THttpFailure::Cancelled, "cancelled before the request started");
        try {
            Connect();
            return ExchangeHead();
        } catch (const TFailure& failure) {
            return Fail(failure.Kind, failure.Detail);
        }
    }

private:
    using TSteady = std::chrono::steady_clock;
    using TEndpoints = std::vector<tcp::endpoint>;
    enum class TPhase { Connect, Read };

    THttpReply Fail(THttpFailure kind, std::string detail) {
        THttpReply reply;
        reply.Failure = kind;
        reply.Detail = std::move(detail);
        return reply;
    }

    [[noreturn]] void Raise(THttpFailure kind, std::string detail) { throw TFailure{kind, std::move(detail)}; }

    // Ends every operation at once and leaves the io_context stopped.
    void Halt() {
        asio::error_code ignored;
        socket_.close(ignored);
        if (resolver_) resolver_->cancel();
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
        while (!done && !io_.stopped()) {
            if (!limited_) {
                io_.run_one();
            } else if (io_.run_one_until(deadline_) == 0 && !done && !io_.stopped() &&
                       TSteady::now() >= deadline_) {
                deadlineHit_ = true;
                Halt();
            }
        }
        if (cancelled_) Raise(THttpFailure::Cancelled, "cancelled");
        if (deadlineHit_) {
            Raise(phase_ == TPhase::Connect ? THttpFailure::ConnectTimeout : THttpFailure::ReadTimeout,
                  phase_ == TPhase::Connect ? "connect time-out" : "read time-out");
        }
        if (!done) Raise(THttpFailure::Other, "request stopped");
    }

    static std::string Unbracket(const std::string& host) {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
        return host;
    }

    // The addresses of `host`. An IP literal is its own address and needs no
    // resolver (whose lookups run on a thread of their own); a name is
    // resolved under the connect phase's limit.
    TEndpoints Resolve(const std::string& host, std::uint16_t port, bool ipv4Only) {
        const std::string name = Unbracket(host);
        asio::error_code error;
        const asio::ip::address literal = asio::ip::make_address(name, error);
        if (!error) {
            if (ipv4Only && !literal.is_v4()) Raise(THttpFailure::Other, "no IPv4 address for " + name);
            return TEndpoints{tcp::endpoint(literal, port)};
        }

        bool done = false;
        tcp::resolver::results_type results;
        auto handler = [&](const asio::error_code& ec, tcp::resolver::results_type r) {
            error = ec;
            results = std::move(r);
            done = true;
        };
        if (!resolver_) resolver_.emplace(io_);
        if (ipv4Only) {
            resolver_->async_resolve(tcp::v4(), name, std::to_string(port), tcp::resolver::numeric_service, handler);
        } else {
            resolver_->async_resolve(name, std::to_string(port), tcp::resolver::numeric_service, handler);
        }
        RunUntil(done);
        if (error || results.empty()) Raise(THttpFailure::Other, "cannot resolve " + name + ": " + error.message());
        TEndpoints endpoints;
        endpoints.reserve(results.size());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        return endpoints;
    }

    // Tries each address in turn. The socket is made non-blocking before it
    // connects (so that writes are tried at once and wait only when they
    // would block), and Nagle's delay is off: the request and the handshakes
    // are small writes that wait for an answer.
    void ConnectTo(const TEndpoints& endpoints, const std::string& what) {
        asio::error_code error = asio::error::host_not_found;
        for (const tcp::endpoint& endpoint : endpoints) {
            asio::error_code ignored;
            socket_.close(ignored);
            socket_.open(endpoint.protocol(), error);
            if (!error) socket_.non_blocking(true, error);
            if (error) Raise(THttpFailure::Other, "cannot make a socket: " + error.message());
            socket_.set_option(tcp::no_delay(true), ignored);
            bool done = false;
            socket_.async_connect(endpoint, [&](const asio::error_code& ec) {
                error = ec;
                done = true;
            });
            RunUntil(done);
            if (!error) return;
        }
        asio::error_code ignored;
        socket_.close(ignored);
        Raise(THttpFailure::ConnectFailed, "cannot connect to " + what + ": " + error.message());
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
        if (error) Raise(THttpFailure::Other, "connection failed: " + error.message());
    }

    void WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            asio::error_code error;
            const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
            if (WouldBlock(error)) {
                AwaitReady(tcp::socket::wait_write);
                continue;
            }
            if (error) Raise(THttpFailure::Other, "send failed: " + error.message());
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
        if (error == asio::error::eof) Raise(THttpFailure::Other, std::string(what) + ": connection closed early");
        if (error) Raise(THttpFailure::Other, std::string(what) + ": " + error.message());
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
                ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the proxy");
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
        if (userId.find('\0') != std::string::npos) Raise(THttpFailure::Other, "SOCKS 4 user id holds a NUL byte");
        if (request_.ProxyHost.empty()) Raise(THttpFailure::Other, "no SOCKS proxy host");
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
        if (!connect) Raise(THttpFailure::Other, "no IPv4 address for " + request_.Host);
        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        WriteAll(*connect);
        const TSocksReply reply = ReadSocksReply(Socks4ParseReply, "SOCKS 4 reply");
        if (reply.Status != TSocksStatus::Granted)
            Raise(THttpFailure::Other, "SOCKS 4 proxy refused the connection (" + std::to_string(reply.Code) + ")");
    }

    void Socks5() {
        // Everything that might not be sendable is built before anything is sent.
        const bool login = request_.ProxyLogin;
        std::optional<TSecretText> loginRequest;
        if (login) {
            loginRequest = Socks5LoginRequest(request_.ProxyUser, request_.ProxyPassword);
            if (!loginRequest) Raise(THttpFailure::Other, "SOCKS 5 user or password longer than 255 bytes");
        }
        const std::optional<std::string> connect = Socks5ConnectRequest(Unbracket(request_.Host), request_.Port);
        if (!connect) Raise(THttpFailure::Other, "host name not fit for SOCKS 5");
        if (request_.ProxyHost.empty()) Raise(THttpFailure::Other, "no SOCKS proxy host");

        ConnectTo(Resolve(request_.ProxyHost, request_.ProxyPort, false), "the SOCKS proxy");
        WriteAll(Socks5Greeting(login));
        const TSocksReply method = ReadSocksReply(
            [login](std::string_view bytes) { return Socks5ParseMethodReply(bytes, login); }, "SOCKS 5 method reply");
        if (method.Status != TSocksStatus::Granted)
            Raise(THttpFailure::Other, "SOCKS 5 proxy chose no offered method (" + std::to_string(method.Code) + ")");
        if (method.Code == kSocks5UserPass) {
            WriteAll(*loginRequest);
            loginRequest->Wipe();  // sent: no need to keep it through the rest of the exchange
            const TSocksReply granted = ReadSocksReply(Socks5ParseLoginReply, "SOCKS 5 login reply");
            if (granted.Status != TSocksStatus::Granted) Raise(THttpFailure::Other, "SOCKS 5 login refused");
        }
        WriteAll(*connect);
        const TSocksReply reply = ReadSocksReply(Socks5ParseConnectReply, "SOCKS 5 connect reply");
        if (reply.Status != TSocksStatus::Granted)
            Raise(THttpFailure::Other, "SOCKS 5 proxy refused the connection (" + std::to_string(reply.Code) + ")");
    }

    THttpReply ExchangeHead() {
        // The request goes out in one write; the head comes in reads of up
        // to 4 KiB, each under its own limit.
        Arm(TPhase::Read);
        WriteAll(request_.Head);
        Disarm();

        std::string received;
        char chunk[4096];
        for (;;) {
            Arm(TPhase::Read);
            const std::size_t count = ReadSome(chunk, sizeof chunk, "reply head");
            Disarm();
            received.append(chunk, count);
            const TReplyHead head = ParseReplyHead(received);
            switch (head.State) {
                case THeadState::Complete: {
                    THttpReply reply;
                    reply.Failure = THttpFailure::None;
                    reply.Status = head.Status;
                    reply.HasLocation = head.HasLocation;
                    return reply;
                }
                case THeadState::Malformed:
                    Raise(THttpFailure::Other, "the reply is not HTTP");
                case THeadState::TooLarge:
                    Raise(THttpFailure::Other, "the reply head is too large");
                case THeadState::Incomplete:
                    break;
            }
        }
    }

    const THttpRequest& request_;
    THttpCancel& cancel_;
    asio::io_context io_;  // run by this thread alone (concurrency hint 1); cancels post to it
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::optional<tcp::resolver> resolver_;  // made only for a host name
    tcp::socket socket_;
    TSteady::time_point deadline_{};
    bool limited_ = false;
    TPhase phase_ = TPhase::Connect;
    bool deadlineHit_ = false;
    bool cancelled_ = false;
};

class TAsioTransport final : public IHttpTransport {
public:
    THttpReply Head(const THttpRequest& request, THttpCancel& cancel) override {
        try {
            TRequestRun run(request, cancel);
            return run.Go();
        } catch (const std::exception& e) {
            THttpReply reply;
            reply.Detail = e.what();
            return reply;
        } catch (...) {
            return THttpReply{};
        }
    }
};

std::atomic<IHttpTransport*> gTransport{nullptr};

}  // namespace

IHttpTransport& DefaultHttpTransport() {
    static TAsioTransport transport;
    return transport;
}

IHttpTransport& CurrentHttpTransport() {
    IHttpTransport* t = gTransport.load(std::memory_order_acquire);
    return t ? *t : DefaultHttpTransport();
}

void SetHttpTransport(IHttpTransport* transport) { gTransport.store(transport, std::memory_order_release); }

}  // namespace upcheck
