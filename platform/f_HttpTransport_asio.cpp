// The default HTTP transport on standalone Asio, for POSIX and Windows alike:
// each request runs on an io_context of its own on the calling (worker)
// thread. Deadlines and cancellation stop the io_context; whether a request
// timed out is read from the deadline's own flag, never from the error code
// of the aborted operation (that code differs between systems).

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "connect/f_HttpCodec.h"
#include "connect/f_Socks.h"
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

// One request from resolution to the reply head.
class TRequestRun {
public:
    TRequestRun(const THttpRequest& request, THttpCancel& cancel)
        : request_(request), cancel_(cancel), resolver_(io_), socket_(io_), timer_(io_) {}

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
        resolver_.cancel();
        timer_.cancel();
        io_.stop();
    }

    void Arm(TPhase phase) {
        const unsigned generation = ++generation_;
        if (request_.TimeoutMs <= 0) {
            timer_.cancel();
            return;
        }
        phase_ = phase;
        timer_.expires_after(std::chrono::milliseconds(request_.TimeoutMs));
        timer_.async_wait([this, generation](const asio::error_code& ec) {
            if (ec || generation != generation_) return;
            deadlineHit_ = true;
            Halt();
        });
    }

    void Disarm() {
        ++generation_;
        timer_.cancel();
    }

    // Runs handlers until `done` or until the io_context has been stopped by
    // a deadline or a cancel; those two raise here. (The work guard keeps it
    // from stopping by itself between two steps.)
    void RunUntil(const bool& done) {
        while (!done && !io_.stopped()) io_.run_one();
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

    tcp::resolver::results_type Resolve(const std::string& host, std::uint16_t port, bool ipv4Only) {
        bool done = false;
        asio::error_code error;
        tcp::resolver::results_type results;
        auto handler = [&](const asio::error_code& ec, tcp::resolver::results_type r) {
            error = ec;
            results = std::move(r);
            done = true;
        };
        const std::string name = Unbracket(host);
        if (ipv4Only) {
            resolver_.async_resolve(tcp::v4(), name, std::to_string(port), tcp::resolver::numeric_service, handler);
        } else {
            resolver_.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service, handler);
        }
        RunUntil(done);
        if (error || results.empty()) Raise(THttpFailure::Other, "cannot resolve " + name + ": " + error.message());
        return results;
    }

    void ConnectTo(const tcp::resolver::results_type& endpoints, const std::string& what) {
        bool done = false;
        asio::error_code error;
        asio::async_connect(socket_, endpoints, [&](const asio::error_code& ec, const tcp::endpoint&) {
            error = ec;
            done = true;
        });
        RunUntil(done);
        if (error) Raise(THttpFailure::ConnectFailed, "cannot connect to " + what + ": " + error.message());
        socket_.set_option(tcp::no_delay(true), error);
    }

    void WriteAll(std::string_view bytes) {
        bool done = false;
        asio::error_code error;
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const asio::error_code& ec, std::size_t) {
                              error = ec;
                              done = true;
                          });
        RunUntil(done);
        if (error) Raise(THttpFailure::Other, "send failed: " + error.message());
    }

    // Reads until `buffer` holds `total` bytes.
    void ReadUpTo(std::string& buffer, std::size_t total, const char* what) {
        if (buffer.size() >= total) return;
        const std::size_t have = buffer.size();
        buffer.resize(total);
        bool done = false;
        asio::error_code error;
        asio::async_read(socket_, asio::buffer(&buffer[have], total - have),
                         [&](const asio::error_code& ec, std::size_t) {
                             error = ec;
                             done = true;
                         });
        RunUntil(done);
        if (error) Raise(THttpFailure::Other, std::string(what) + ": " + error.message());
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
        const auto targets = Resolve(request_.Host, request_.Port, true);
        std::optional<std::string> connect;
        for (const auto& entry : targets) {
            const asio::ip::address address = entry.endpoint().address();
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
        std::optional<std::string> loginRequest;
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
            const TSocksReply granted = ReadSocksReply(Socks5ParseLoginReply, "SOCKS 5 login reply");
            if (granted.Status != TSocksStatus::Granted) Raise(THttpFailure::Other, "SOCKS 5 login refused");
        }
        WriteAll(*connect);
        const TSocksReply reply = ReadSocksReply(Socks5ParseConnectReply, "SOCKS 5 connect reply");
        if (reply.Status != TSocksStatus::Granted)
            Raise(THttpFailure::Other, "SOCKS 5 proxy refused the connection (" + std::to_string(reply.Code) + ")");
    }

    THttpReply ExchangeHead() {
        Arm(TPhase::Read);
        WriteAll(request_.Head);
        Disarm();

        std::string received;
        char chunk[4096];
        for (;;) {
            bool done = false;
            asio::error_code error;
            std::size_t count = 0;
            Arm(TPhase::Read);
            socket_.async_read_some(asio::buffer(chunk), [&](const asio::error_code& ec, std::size_t n) {
                error = ec;
                count = n;
                done = true;
            });
            RunUntil(done);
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
            if (error == asio::error::eof) Raise(THttpFailure::Other, "connection closed before the reply head ended");
            if (error) Raise(THttpFailure::Other, "receive failed: " + error.message());
        }
    }

    const THttpRequest& request_;
    THttpCancel& cancel_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    tcp::resolver resolver_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    unsigned generation_ = 0;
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
