/*
 * Gives the tests local servers that misbehave as told: one answers HTTP requests, the other
 * speaks SOCKS 4 or 5 and fails at a chosen step. Each wraps a Listener, whose accept thread
 * starts one more thread per connection; that thread runs the server's handler, which also ends
 * the socket. What tests read back sits in a State shared with the handlers, behind a mutex, with
 * a condition variable that announces closes by clients. Waits are cut into short slices that look
 * at a stop flag, so Stop can join the threads soon.
 */
#include "common/FaultServer.h"

#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/TestSocket.h"

namespace upcheck::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using sock::Socket;

// The longest single wait on a socket, and so about how late a waiting thread notices the stop
// flag.
constexpr milliseconds kSlice{10};
constexpr int kSliceMs = static_cast<int>(kSlice.count());

// Waits until `fd` is readable, the bound passes or `stop` is set.
bool WaitReadable(Socket fd, milliseconds bound, const std::atomic<bool>& stop) {
    const auto end = Clock::now() + bound;
    while (!stop.load()) {
        bool ready = false;
        const int r = sock::WaitReadable(&fd, &ready, 1, kSliceMs);
        if (r > 0) return true;
        if (r < 0) return false;
        // Checked after the wait, so even a bound of zero gets one look at the socket.
        if (Clock::now() >= end) return false;
    }
    return false;
}

// One recv with a bound; -1 on error, time-out or stop, 0 at the peer's close.
long ReadSome(Socket fd, char* buffer, std::size_t size, milliseconds bound, const std::atomic<bool>& stop) {
    if (!WaitReadable(fd, bound, stop)) return -1;
    return sock::Receive(fd, buffer, size);
}

// Appends exactly `count` bytes to `out`, asking for no more than are still missing, so what
// follows stays in the socket for the next read. A count of 0 succeeds at once, as for an empty
// SOCKS user name. The bound starts anew for each read, and on failure `out` may hold a part.
bool ReadExactly(Socket fd, std::size_t count, std::string& out, const std::atomic<bool>& stop) {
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
std::string ReadRequestHead(Socket fd, const std::atomic<bool>& stop) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
        char c;
        // One byte at a time, so nothing after the blank line is taken from the socket.
        if (ReadSome(fd, &c, 1, kFaultIoBound, stop) != 1) break;
        got.push_back(c);
    }
    return got;
}

// False when the client has gone (reset or closed) before all was sent.
bool SendAll(Socket fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = sock::Send(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Pause(milliseconds total, const std::atomic<bool>& stop) {
    const auto end = Clock::now() + total;
    while (!stop.load() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
}

// Sends nothing more, lets the client read what was sent (draining for up
// to about a second), then closes. True when the client closed (or reset)
// its end meanwhile.
bool CloseGracefully(Socket fd, const std::atomic<bool>& stop) {
    // Sending ends first, so the client sees the end of the answer. A close with unread input
    // could make TCP reset the connection and cost the client bytes it has not read yet, hence the
    // draining.
    sock::ShutdownSend(fd);
    bool clientClosed = false;
    char buffer[256];
    const auto end = Clock::now() + milliseconds(1000);
    while (!stop.load() && Clock::now() < end) {
        bool ready = false;
        const int r = sock::WaitReadable(&fd, &ready, 1, kSliceMs);
        if (r < 0) break;
        if (r == 0) continue;
        if (sock::Receive(fd, buffer, sizeof buffer) <= 0) {
            clientClosed = true;
            break;
        }
    }
    sock::Close(fd);
    return clientClosed;
}

void ResetConnection(Socket fd) { sock::Reset(fd); }

// Holds `fd` open, reading and dropping what arrives, until the client
// closes (true) or the server stops (false).
bool HoldUntilClientCloses(Socket fd, const std::atomic<bool>& stop) {
    // The socket is still open on return; closing it is left to the caller.
    char buffer[256];
    while (!stop.load()) {
        bool ready = false;
        const int r = sock::WaitReadable(&fd, &ready, 1, kSliceMs);
        if (r > 0) {
            if (sock::Receive(fd, buffer, sizeof buffer) <= 0) return true;
        } else if (r < 0) {
            return true;
        }
    }
    return false;
}

// Copies bytes both ways until either side closes or the server stops.
// True when the client's side `a` was the one that closed.
bool Relay(Socket a, Socket b, const std::atomic<bool>& stop) {
    char buffer[4096];
    const Socket both[2] = {a, b};
    while (!stop.load()) {
        bool ready[2] = {false, false};
        const int r = sock::WaitReadable(both, ready, 2, kSliceMs);
        if (r < 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (ready[i]) {
                const long n = sock::Receive(both[i], buffer, sizeof buffer);
                if (n <= 0) return i == 0;
                // Bytes from side 1 go to the client, so when sending those fails it is the client
                // that has gone; with i == 0 the target has.
                if (!SendAll(both[1 - i], std::string(buffer, static_cast<std::size_t>(n)))) return i == 1;
            }
        }
    }
    return false;
}

}  // namespace

// The listening socket, its accept thread and one thread per connection.
class Listener {
public:
    using Handler = std::function<void(Socket fd, const std::atomic<bool>& stop)>;

    // Listens before the accept thread starts, so clients can connect as soon as the constructor
    // returns. When listening fails it throws with no thread running.
    Listener(Handler handler, ListenOn on = ListenOn::Loopback4) : handler_(std::move(handler)) {
        const bool v6 = on == ListenOn::Loopback6;
        fd_ = sock::ListenLoopback(v6, port_);
        if (fd_ == sock::kNoSocket)
            throw std::runtime_error(v6 ? "fault server: bind/listen on ::1 failed" : "fault server: bind/listen failed");
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~Listener() { Stop(); }

    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    int Live() const { return live_.load(); }

    // The order matters: the flag ends the loops, joining the accept thread makes sure no
    // connection is added any more, and then the connection threads are joined. The listening
    // socket is closed last, as the accept thread uses it until it ends. A second call finds
    // nothing left to do, so the destructor may follow an explicit Stop.
    void Stop() {
        stop_.store(true);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<Connection> connections;
        {
            std::lock_guard<std::mutex> guard(lock_);
            connections.swap(connections_);
        }
        for (Connection& c : connections) c.thread.join();
        if (fd_ != sock::kNoSocket) {
            sock::Close(fd_);
            fd_ = sock::kNoSocket;
        }
    }

private:
    // The thread sets `done` as its last step, which lets Reap pick ended threads without blocking
    // for long on a join.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the threads of connections that have ended.
    void Reap() {
        // Ended entries are moved out under the lock and joined after it is released. Dropping
        // them unjoined would end the program, as std::thread's destructor calls terminate for a
        // joinable thread.
        std::vector<Connection> ended;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (it->done->load()) {
                    ended.push_back(std::move(*it));
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Connection& c : ended) c.thread.join();
    }

    void AcceptLoop() {
        while (!stop_.load()) {
            Reap();
            bool ready = false;
            if (sock::WaitReadable(&fd_, &ready, 1, kSliceMs) <= 0) continue;
            const Socket fd = sock::Accept(fd_);
            if (fd == sock::kNoSocket) continue;
            // Counted before the thread exists, so `live_` cannot drop below zero and a served
            // connection is already in the count.
            accepted_.fetch_add(1);
            live_.fetch_add(1);
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard<std::mutex> guard(lock_);
            connections_.push_back({std::thread([this, fd, done] {
                                        handler_(fd, stop_);
                                        live_.fetch_sub(1);
                                        done->store(true);
                                    }),
                                    done});
        }
    }

    // Called from several connection threads at once, so what it captures must allow that.
    Handler handler_;
    Socket fd_ = sock::kNoSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> live_{0};
    std::mutex lock_;
    std::vector<Connection> connections_;
    std::thread acceptor_;
};

// --- FaultServer -------------------------------------------------------------

std::string StatusReply(int status, const std::string& extraHeaders) {
    // Each extra header must bring its own line break: status 404 with "X: 1\r\n" gives the status
    // line, X: 1, Content-Length: 0 and the blank line.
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

// Without `login` a client is let in without one. `method` matters with the PickMethod fault,
// where it is sent in answer whatever the client offered.
SocksProxyOptions SocksOptions(int version, SocksFault fault, std::optional<SocksLogin> login, std::uint8_t method) {
    SocksProxyOptions o;
    o.Version = version;
    o.Fault = fault;
    o.Login = std::move(login);
    o.Method = method;
    return o;
}

// `behaviour` is filled in before the Listener exists and only read afterwards, so handlers use it
// without the lock; `requests` and `clientCloses` change under it.
struct FaultServer::State {
    FaultBehaviour behaviour;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::string> requests;
    int clientCloses = 0;
};

FaultServer::FaultServer(FaultBehaviour behaviour, ListenOn on) : state_(std::make_shared<State>()) {
    state_->behaviour = std::move(behaviour);
    std::shared_ptr<State> state = state_;
    listener_ = std::make_unique<Listener>([state](Socket fd, const std::atomic<bool>& stop) {
        const FaultBehaviour& b = state->behaviour;
        std::string request;
        if (b.ReadRequestFirst) request = ReadRequestHead(fd, stop);
        // Kept before the delay, so a test can look at the request while the answer is still held
        // back. Without ReadRequestFirst the entry is an empty string.
        if (b.KeepRequests) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->requests.push_back(request);
        }
        Pause(b.Delay, stop);
        bool clientClosed = false;
        switch (b.Action) {
            case FaultAction::Reply:
                clientClosed = !SendAll(fd, b.Bytes);
                if (clientClosed) {
                    sock::Close(fd);
                } else {
                    clientClosed = CloseGracefully(fd, stop);
                }
                break;
            case FaultAction::Silence:
                clientClosed = HoldUntilClientCloses(fd, stop);
                sock::Close(fd);
                break;
            case FaultAction::Close:
                sock::Close(fd);
                break;
            case FaultAction::Reset:
                if (!b.Bytes.empty()) SendAll(fd, b.Bytes);
                ResetConnection(fd);
                break;
            case FaultAction::Trickle:
                for (char c : b.Bytes) {
                    // Leaves the loop, not the switch, so the socket is still closed below.
                    if (stop.load()) break;
                    if (!SendAll(fd, std::string(1, c))) {
                        clientClosed = true;
                        break;
                    }
                    // A gap follows each byte: 3 bytes with a gap of 50 ms take about 150 ms.
                    Pause(b.TrickleGap, stop);
                }
                if (clientClosed) {
                    sock::Close(fd);
                } else {
                    clientClosed = CloseGracefully(fd, stop);
                }
                break;
        }
        // A close made by the server itself, as for Close and Reset, is not counted.
        if (clientClosed) {
            std::lock_guard<std::mutex> guard(state->lock);
            ++state->clientCloses;
            state->changed.notify_all();
        }
    }, on);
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
    // `count` is the total since the server started, so closes before the call count too. The
    // condition is checked again at each wake-up, and false means the bound passed first.
    return state_->changed.wait_for(guard, bound, [&] { return state_->clientCloses >= count; });
}

int FaultServer::LiveConnections() const { return listener_->Live(); }

void FaultServer::Stop() { listener_->Stop(); }

// --- FaultSocksProxy ---------------------------------------------------------

struct FaultSocksProxy::State {
    SocksProxyOptions options;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Empty until a first message has been read; with several connections the latest record
    // stands.
    std::optional<SocksSeen> seen;
    int clientCloses = 0;
};

namespace {

// Takes ints so that 0xFF needs no cast at the call, and keeps zero bytes, at which a C string
// would end.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Starts with 'H', which is neither the 0 of a SOCKS 4 reply nor the 5 of a SOCKS 5 one.
const std::string kGarbage = "HTTP/1.0 400 Bad Request\r\n\r\n";

// Opens a connection to what the client asked for: an address literal or a
// name (any failure: kNoSocket).
Socket OpenTarget(const std::string& address, std::uint16_t port) { return sock::Connect(address, port); }

// Stores the whole of `seen` each time; SOCKS 5 calls it after each stage, so a test sees how far
// the client got.
void Record(FaultSocksProxy::State& state, const SocksSeen& seen) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.seen = seen;
}

// Counts a connection that saw its client close.
void NoteClose(FaultSocksProxy::State& state, bool clientClosed) {
    if (!clientClosed) return;
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.clientCloses;
    state.changed.notify_all();
}

// Answers bytes, then closes gracefully.
void AnswerAndClose(Socket fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state, const std::string& bytes) {
    if (!SendAll(fd, bytes)) {
        sock::Close(fd);
        NoteClose(state, true);
        return;
    }
    NoteClose(state, CloseGracefully(fd, stop));
}

// The faults that act on the client's first message. True when one did.
bool GreetingFault(Socket fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state) {
    // When this returns true the socket has been dealt with and the caller must just return. For
    // SOCKS 4 the first message is the whole request, for SOCKS 5 the list of methods.
    switch (state.options.Fault) {
        case SocksFault::CloseAfterGreeting:
            sock::Close(fd);
            return true;
        case SocksFault::GarbleGreeting:
            AnswerAndClose(fd, stop, state, kGarbage);
            return true;
        case SocksFault::SilenceAtGreeting:
            NoteClose(state, HoldUntilClientCloses(fd, stop));
            sock::Close(fd);
            return true;
        default:
            return false;
    }
}

// After the CONNECT request: answers as the fault says, or grants and relays.
void AnswerConnect(Socket fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state, const SocksSeen& seen,
                   const std::string& granted, const std::string& refused) {
    switch (state.options.Fault) {
        case SocksFault::Refuse:
            AnswerAndClose(fd, stop, state, refused);
            return;
        case SocksFault::Truncate:
            // Four bytes are too few for either version: the granted reply has 8 in SOCKS 4 and 10
            // in SOCKS 5.
            AnswerAndClose(fd, stop, state, granted.substr(0, 4));
            return;
        case SocksFault::Garble:
            AnswerAndClose(fd, stop, state, kGarbage);
            return;
        case SocksFault::Silence:
            NoteClose(state, HoldUntilClientCloses(fd, stop));
            sock::Close(fd);
            return;
        default:
            break;
    }
    // The target is opened before the grant is sent, so a failed connection can still be answered
    // with the refusal.
    const Socket target = OpenTarget(seen.Address, seen.Port);
    if (target == sock::kNoSocket) {
        AnswerAndClose(fd, stop, state, refused);
        return;
    }
    bool clientClosed = !SendAll(fd, granted);
    if (!clientClosed) clientClosed = Relay(fd, target, stop);
    sock::Close(target);
    sock::Close(fd);
    NoteClose(state, clientClosed);
}

void ServeSocks4(Socket fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state) {
    const SocksProxyOptions& o = state.options;
    SocksSeen seen;
    std::string head;
    // The fixed part is version 4, command 1 for connect, two bytes of port and four of address.
    if (!ReadExactly(fd, 8, head, stop) || head[0] != 4 || head[1] != 1) {
        sock::Close(fd);
        return;
    }
    seen.ConnectReceived = true;
    seen.AddressType = 1;
    // char may be signed, so each byte is made unsigned before the shift: 0x1F and 0x90 give
    // 0x1F90, port 8080.
    seen.Port = static_cast<std::uint16_t>(static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]));
    seen.Address = sock::Ipv4Text(head.data() + 4);
    for (;;) {
        std::string c;
        if (!ReadExactly(fd, 1, c, stop)) {
            sock::Close(fd);
            return;
        }
        if (c[0] == '\0') break;
        seen.UserId += c;
    }
    Record(state, seen);
    if (GreetingFault(fd, stop, state)) return;
    const std::string granted = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
    // SOCKS 4 carries no password, so the user id alone is compared.
    if (o.Login && o.Login->User != seen.UserId) {
        AnswerAndClose(fd, stop, state, Bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}));
        return;
    }
    AnswerConnect(fd, stop, state, seen, granted, Bytes({0, o.Socks4Refusal, 0, 0, 0, 0, 0, 0}));
}

void ServeSocks5(Socket fd, const std::atomic<bool>& stop, FaultSocksProxy::State& state) {
    const SocksProxyOptions& o = state.options;
    SocksSeen seen;
    std::string greeting;
    if (!ReadExactly(fd, 2, greeting, stop) || greeting[0] != 5 ||
        !ReadExactly(fd, static_cast<unsigned char>(greeting[1]), seen.Methods, stop)) {
        sock::Close(fd);
        return;
    }
    Record(state, seen);
    if (GreetingFault(fd, stop, state)) return;
    if (o.Fault == SocksFault::PickMethod) {
        const bool gone = !SendAll(fd, Bytes({5, o.Method}));
        // A client that goes on anyway is served no further.
        NoteClose(state, gone || HoldUntilClientCloses(fd, stop));
        sock::Close(fd);
        return;
    }
    if (o.Login) {
        if (seen.Methods.find('\x02') == std::string::npos) {
            AnswerAndClose(fd, stop, state, Bytes({5, 0xFF}));
            return;
        }
        // The result is not looked at: when the client has gone, the next read fails and the
        // socket is closed there.
        SendAll(fd, Bytes({5, 2}));
        std::string login, user, password, length;
        // Two length-prefixed strings follow each other, and || stops at the first failed read, so
        // a length byte is used only after it has arrived.
        if (!ReadExactly(fd, 2, login, stop) || !ReadExactly(fd, static_cast<unsigned char>(login[1]), user, stop) ||
            !ReadExactly(fd, 1, length, stop) ||
            !ReadExactly(fd, static_cast<unsigned char>(length[0]), password, stop)) {
            sock::Close(fd);
            return;
        }
        seen.LoginReceived = true;
        seen.User = user;
        seen.Password = password;
        // Recorded before the check, so a test also sees a wrong login.
        Record(state, seen);
        if (user != o.Login->User || password != o.Login->Password) {
            AnswerAndClose(fd, stop, state, Bytes({1, 1}));
            return;
        }
        SendAll(fd, Bytes({1, 0}));
    } else {
        // The search is for the character 0; as a string literal it would be empty and match at
        // once.
        if (seen.Methods.find('\x00') == std::string::npos) {
            AnswerAndClose(fd, stop, state, Bytes({5, 0xFF}));
            return;
        }
        SendAll(fd, Bytes({5, 0}));
    }
    std::string request;
    if (!ReadExactly(fd, 4, request, stop) || request[0] != 5 || request[1] != 1) {
        sock::Close(fd);
        return;
    }
    seen.AddressType = static_cast<std::uint8_t>(request[3]);
    std::string address;
    bool ok = true;
    if (seen.AddressType == 1) {
        ok = ReadExactly(fd, 4, address, stop);
        if (ok) seen.Address = sock::Ipv4Text(address.data());
    } else if (seen.AddressType == 4) {
        ok = ReadExactly(fd, 16, address, stop);
        if (ok) seen.Address = sock::Ipv6Text(address.data());
    } else if (seen.AddressType == 3) {
        // A name comes with its length in front and is handed on unresolved, so the lookup happens
        // on the proxy's side.
        std::string length;
        ok = ReadExactly(fd, 1, length, stop) && ReadExactly(fd, static_cast<unsigned char>(length[0]), address, stop);
        seen.Address = address;
    } else {
        ok = false;
    }
    std::string port;
    if (!ok || !ReadExactly(fd, 2, port, stop)) {
        sock::Close(fd);
        return;
    }
    seen.Port = static_cast<std::uint16_t>(static_cast<unsigned char>(port[0]) << 8 | static_cast<unsigned char>(port[1]));
    seen.ConnectReceived = true;
    Record(state, seen);
    // Both replies have 10 bytes with an IPv4 address, type 1; the second byte is 0 for granted
    // and 5 for connection refused.
    AnswerConnect(fd, stop, state, seen, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace

FaultSocksProxy::FaultSocksProxy(SocksProxyOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    std::shared_ptr<State> state = state_;
    listener_ = std::make_unique<Listener>([state](Socket fd, const std::atomic<bool>& stop) {
        // Closed before a byte is read, so this fault leaves LastSeen empty.
        if (state->options.Fault == SocksFault::CloseAtOnce) {
            sock::Close(fd);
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

bool FaultSocksProxy::WaitForClientCloses(int count, milliseconds bound) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // A total from the start of the proxy; closes the proxy made itself, as after a malformed
    // request, are not in it.
    return state_->changed.wait_for(guard, bound, [&] { return state_->clientCloses >= count; });
}

int FaultSocksProxy::LiveConnections() const { return listener_->Live(); }

void FaultSocksProxy::Stop() { listener_->Stop(); }

}  // namespace upcheck::test
