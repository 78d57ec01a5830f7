// A connect that the peer never answers (a listener whose queue is full drops
// the SYN, so the connect stays under way): the transport's connect phase
// ends at its deadline, at the give-up point, or at once when the request is
// cancelled from another thread. All on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/f_HttpTransport.h"

using namespace upcheck;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A listener on 127.0.0.1 with a queue of one, filled by a connection that
// is never accepted: a further connect gets no answer.
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) port_ = 0;
    }
    ~FullListener() {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

THttpRequest RequestTo(std::uint16_t port) {
    THttpRequest request;
    request.Host = "127.0.0.1";
    request.Port = port;
    request.Head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
    return request;
}

}  // namespace

TEST(ProbeSocketConnect, AnUnansweredConnectEndsAtItsDeadlineItsGiveUpOrItsCancel) {
    FullListener listener;
    ASSERT_NE(listener.Port(), 0);

    {
        SCOPED_TRACE("the connect phase's limit");
        THttpRequest request = RequestTo(listener.Port());
        request.TimeoutMs = 100;
        THttpCancel cancel;
        const auto start = SteadyClock::now();
        const TProbeOutcome outcome = DefaultHttpTransport().Head(request, cancel);
        EXPECT_EQ(outcome.Cause, TProbeCause::ConnectTimeout) << outcome.Detail;
        EXPECT_EQ(outcome.Detail, "connect time-out");
        EXPECT_TRUE(outcome.TimingsMs.Connect.has_value());
        EXPECT_FALSE(outcome.TimingsMs.Reply.has_value());
        EXPECT_GE(SteadyClock::now() - start, 100ms);
    }
    {
        SCOPED_TRACE("the request's give-up point");
        THttpRequest request = RequestTo(listener.Port());
        request.GiveUpAt = SteadyClock::now() + 100ms;
        THttpCancel cancel;
        const TProbeOutcome outcome = DefaultHttpTransport().Head(request, cancel);
        EXPECT_EQ(outcome.Cause, TProbeCause::Cancelled) << outcome.Detail;
        EXPECT_EQ(outcome.Detail, "given up");
    }
    {
        SCOPED_TRACE("a cancel from another thread, no phase limit set");
        // A give-up point far off, so that a cancel that did not wake the
        // connect shows as "given up" instead of holding the test.
        THttpRequest request = RequestTo(listener.Port());
        request.GiveUpAt = SteadyClock::now() + 20s;
        THttpCancel cancel;
        std::optional<TProbeOutcome> outcome;
        std::thread worker([&] { outcome = DefaultHttpTransport().Head(request, cancel); });
        std::this_thread::sleep_for(100ms);
        const auto cancelled = SteadyClock::now();
        cancel.Cancel();
        worker.join();
        // Ended by the cancel, not found cancelled when the give-up point
        // woke it 20 s later.
        EXPECT_LT(SteadyClock::now() - cancelled, 10s);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->Cause, TProbeCause::Cancelled) << outcome->Detail;
        EXPECT_EQ(outcome->Detail, "cancelled");
    }
}
