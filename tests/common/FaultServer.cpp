#include "common/FaultServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace upcheck::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlice{10};

// Waits until `fd` is readable, the bound passes or `stop` is set.
bool WaitReadable(int fd, milliseconds bound, const std::atomic<bool>& stop) {
    const auto end = Clock::now() + bound;
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= end) return false;
    }
    return false;
}

// One recv with a bound; -1 on error, time-out or stop, 0 at the peer's close.
long ReadSome(int fd, char* buffer, std::size_t size, milliseconds bound, const std::atomic<bool>& stop) {
    if (!WaitReadable(fd, bound, stop)) return -1;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    return n < 0 ? -1 : static_cast<long>(n);
}

bool ReadExactly(int fd, std::size_t count, std::string& out, const std::atomic<bool>& stop) {
    while (count > 0) {
        char buffer[512];
        const long n = ReadSome(fd, buffer, count < sizeof buffer ? count : sizeof buffer, kFaultIoBound, stop);
        if (n <= 0) return false;
        out.append(buffer, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the blank line that ends a request head (bounded).
std::string ReadRequestHead(int fd, const std::atomic<bool>& stop) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
        char c;
        if (ReadSome(fd, &c, 1, kFaultIoBound, stop) != 1) break;
        got.push_back(c);
    }
    return got;
}

void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void Pause(milliseconds total, const std::atomic<bool>& stop) {
    const auto end = Clock::now() + total;
    while (!stop.load() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
}

// Sends nothing more, lets the client read what was sent, then closes.
void CloseGracefully(int fd, const std::atomic<bool>& stop) {
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    for (int i = 0; i < 100; ++i) {  // at most ~1 s of draining
        const long n = ReadSome(fd, buffer, sizeof buffer, milliseconds(10), stop);
        if (n == 0 || (n < 0 && stop.load())) break;
    }
    ::close(fd);
}

void ResetConnection(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Holds `fd` open, reading and dropping what arrives, until the client
// closes (true) or the server stops (false).
bool HoldUntilClientCloses(int fd, const std::atomic<bool>& stop) {
    char buffer[256];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        if (r > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        } else if (r < 0 && errno != EINTR) {
            return true;
        }
    }
    return false;
}

int ConnectTo(const sockaddr* address, socklen_t length) {
    const int fd = ::socket(address->sa_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address, length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes or the server stops.
void Relay(int a, int b, const std::atomic<bool>& stop) {
    char buffer[4096];
    while (!stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(kSlice.count()));
        if (r < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                SendAll(p[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
}

}  // namespace

// The listening socket, its accept thread and one thread per connection.
class Listener {
public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit Listener(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("fault server: socket failed");
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            throw std::runtime_error("fault server: bind/listen failed");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~Listener() { Stop(); }

    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

    void Stop() {
        stop_.store(true);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> guard(lock_);
            connections.swap(connections_);
        }
        for (std::thread& t : connections) t.join();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void AcceptLoop() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
            const int fd = ::accept(fd_, nullptr, nullptr);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            accepted_.fetch_add(1);
            std::lock_guard<std::mutex> guard(lock_);
            connections_.emplace_back([this, fd] { handler_(fd, stop_); });
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// --- FaultServer -------------------------------------------------------------

std::string StatusReply(int status, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " Fault\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n";
}

FaultBehaviour ReplyWithStatus(int status, const std::string& extraHeaders) {
    FaultBehaviour b;
    b.Bytes = StatusReply(status, extraHeaders);
    return b;
}

FaultBehaviour Behaviour(FaultAction action, std::string bytes) {
    FaultBehaviour b;
    b.Action = action;
    b.Bytes = std::move(bytes);
    return b;
}

SocksProxyOptions SocksOptions(int version, SocksFault fault, std::optional<SocksLogin> login, std::uint8_t method) {
    SocksProxyOptions o;
    o.Version = version;
    o.Fault = fault;
    o.Login = std::move(login);
    o.Method = method;
    return o;
}

struct FaultServer::State {
    FaultBehaviour behaviour;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::string> requests;
    int clientCloses = 0;
};

FaultServer::FaultServer(FaultBehaviour behaviour) : state_(std::make_shared<State>()) {
    state_->behaviour = std::move(behaviour);
    std::shared_ptr<State> state = state_;
    listener_ = std::make_unique<Listener>([state](int fd, const std::atomic<bool>& stop) {
        const FaultBehaviour& b = state->behaviour;
        std::string request;
        if (b.ReadRequestFirst) request = ReadRequestHead(fd, stop);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->requests.push_back(request);
        }
        Pause(b.Delay, stop);
        bool clientClosed = false;
        switch (b.Action) {
            case FaultAction::Reply:
                SendAll(fd, b.Bytes);
                CloseGracefully(fd, stop);
                break;
            case FaultAction::Silence:
                clientClosed = HoldUntilClientCloses(fd, stop);
                ::close(fd);
                break;
            case FaultAction::Close:
                ::close(fd);
                break;
            case FaultAction::Reset:
                ResetConnection(fd);
                break;
            case FaultAction::Trickle:
                for (char c : b.Bytes) {
                    if (stop.load()) break;
                    SendAll(fd, std::string(1, c));
                    Pause(b.TrickleGap, stop);
                }
                CloseGracefully(fd, stop);
                break;
        }
        if (clientClosed) {
            std::lock_guard<std::mutex> guard(state->lock);
            ++state->clientCloses;
            state->changed.notify_all();
        }
    });
}

FaultServer::~FaultServer() { Stop(); }

std::uint16_t FaultServer::Port() const { return listener_->Port(); }
int FaultServer::Accepted() const { return listener_->Accepted(); }

std::vector<std::string> FaultServer::Requests() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->requests;
}

std::string FaultServer::LastRequest() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->requests.empty() ? std::string() : state_->requests.back();
}

bool FaultServer::WaitForClientCloses(int count, milliseconds bound) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, bound, [&] { return state_->clientCloses >= count; });
}

void FaultServer::Stop() { listener_->Stop(); }

// --- FaultSocksProxy ---------------------------------------------------------

struct FaultSocksProxy::State {
    SocksProxyOptions options;
    mutable std::mutex lock;
    std::optional<SocksSeen> seen;
};

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

const std::string kGarbage = "HTTP/1.0 400 Bad Request\r\n\r\n";

// Opens a connection to what the client asked for (any failure: -1).
int OpenTarget(std::uint8_t addressType, const std::string& address, std::uint16_t port) {
    if (addressType == 1) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
        return ConnectTo(reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (addressType == 4) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return -1;
        return ConnectTo(reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) fd = ConnectTo(ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(found);
    return fd;
}

void Record(FaultSocksProxy::State& state, const SocksSeen& seen) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.seen = seen;
}

// After the CONNECT request: answers as the fault says, or grants and relays.
void AnswerConnect(int fd, const std::atomic<bool>& stop, const SocksProxyOptions& o, const SocksSeen& seen,
                   const std::string& granted, const std::string& refused) {
    switch (o.Fault) {
        case SocksFault::Refuse:
            SendAll(fd, refused);
            CloseGracefully(fd, stop);
            return;
        case SocksFault::Truncate:
            SendAll(fd, granted.substr(0, 4));
            CloseGracefully(fd, stop);
            return;
        case SocksFault::Garble:
            SendAll(fd, kGarbage);
            CloseGracefully(fd, stop);
            return;
        case SocksFault::Silence:
            HoldUntilClientCloses(fd, stop);
            ::close(fd);
            return;
        default:
            break;
    }
    const int target = OpenTarget(seen.AddressType, seen.Address, seen.Port);
    if (target < 0) {
        SendAll(fd, refused);
        CloseGracefully(fd, stop);
        return;
    }
    SendAll(fd, granted);
    Relay(fd, target, stop);
    ::close(target);
    ::close(fd);
}

void ServeSocks4(int fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state) {
    const SocksProxyOptions& o = state.options;
    SocksSeen seen;
    std::string head;
    if (!ReadExactly(fd, 8, head, stop) || head[0] != 4 || head[1] != 1) {
        ::close(fd);
        return;
    }
    seen.ConnectReceived = true;
    seen.AddressType = 1;
    seen.Port = static_cast<std::uint16_t>(static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, head.data() + 4, text, sizeof text);
    seen.Address = text;
    for (;;) {
        std::string c;
        if (!ReadExactly(fd, 1, c, stop)) {
            ::close(fd);
            return;
        }
        if (c[0] == '\0') break;
        seen.UserId += c;
    }
    Record(state, seen);
    const std::string granted = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
    if (o.Login && o.Login->User != seen.UserId) {
        SendAll(fd, Bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}));
        CloseGracefully(fd, stop);
        return;
    }
    AnswerConnect(fd, stop, o, seen, granted, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
}

void ServeSocks5(int fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state) {
    const SocksProxyOptions& o = state.options;
    SocksSeen seen;
    std::string greeting;
    if (!ReadExactly(fd, 2, greeting, stop) || greeting[0] != 5 ||
        !ReadExactly(fd, static_cast<unsigned char>(greeting[1]), seen.Methods, stop)) {
        ::close(fd);
        return;
    }
    Record(state, seen);
    if (o.Fault == SocksFault::PickMethod) {
        SendAll(fd, Bytes({5, o.Method}));
        // A client that goes on anyway is served no further.
        HoldUntilClientCloses(fd, stop);
        ::close(fd);
        return;
    }
    if (o.Login) {
        if (seen.Methods.find('\x02') == std::string::npos) {
            SendAll(fd, Bytes({5, 0xFF}));
            CloseGracefully(fd, stop);
            return;
        }
        SendAll(fd, Bytes({5, 2}));
        std::string login, user, password, length;
        if (!ReadExactly(fd, 2, login, stop) || !ReadExactly(fd, static_cast<unsigned char>(login[1]), user, stop) ||
            !ReadExactly(fd, 1, length, stop) ||
            !ReadExactly(fd, static_cast<unsigned char>(length[0]), password, stop)) {
            ::close(fd);
            return;
        }
        seen.LoginReceived = true;
        seen.User = user;
        seen.Password = password;
        Record(state, seen);
        if (user != o.Login->User || password != o.Login->Password) {
            SendAll(fd, Bytes({1, 1}));
            CloseGracefully(fd, stop);
            return;
        }
        SendAll(fd, Bytes({1, 0}));
    } else {
        if (seen.Methods.find('\x00') == std::string::npos) {
            SendAll(fd, Bytes({5, 0xFF}));
            CloseGracefully(fd, stop);
            return;
        }
        SendAll(fd, Bytes({5, 0}));
    }
    std::string request;
    if (!ReadExactly(fd, 4, request, stop) || request[0] != 5 || request[1] != 1) {
        ::close(fd);
        return;
    }
    seen.AddressType = static_cast<std::uint8_t>(request[3]);
    std::string address;
    bool ok = true;
    if (seen.AddressType == 1) {
        ok = ReadExactly(fd, 4, address, stop);
        char text[INET_ADDRSTRLEN] = {};
        if (ok) ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        seen.Address = text;
    } else if (seen.AddressType == 4) {
        ok = ReadExactly(fd, 16, address, stop);
        char text[INET6_ADDRSTRLEN] = {};
        if (ok) ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
        seen.Address = text;
    } else if (seen.AddressType == 3) {
        std::string length;
        ok = ReadExactly(fd, 1, length, stop) && ReadExactly(fd, static_cast<unsigned char>(length[0]), address, stop);
        seen.Address = address;
    } else {
        ok = false;
    }
    std::string port;
    if (!ok || !ReadExactly(fd, 2, port, stop)) {
        ::close(fd);
        return;
    }
    seen.Port = static_cast<std::uint16_t>(static_cast<unsigned char>(port[0]) << 8 | static_cast<unsigned char>(port[1]));
    seen.ConnectReceived = true;
    Record(state, seen);
    AnswerConnect(fd, stop, o, seen, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace

FaultSocksProxy::FaultSocksProxy(SocksProxyOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    std::shared_ptr<State> state = state_;
    listener_ = std::make_unique<Listener>([state](int fd, const std::atomic<bool>& stop) {
        if (state->options.Fault == SocksFault::CloseAtOnce) {
            ::close(fd);
            return;
        }
        if (state->options.Version == 4) {
            ServeSocks4(fd, stop, *state);
        } else {
            ServeSocks5(fd, stop, *state);
        }
    });
}

FaultSocksProxy::~FaultSocksProxy() { Stop(); }

std::uint16_t FaultSocksProxy::Port() const { return listener_->Port(); }
int FaultSocksProxy::Accepted() const { return listener_->Accepted(); }

std::optional<SocksSeen> FaultSocksProxy::LastSeen() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->seen;
}

void FaultSocksProxy::Stop() { listener_->Stop(); }

}  // namespace upcheck::test
