// The whole probe with the Negotiate rounds when the KDC cannot be reached:
// the user's cache holds a ticket-granting ticket but not yet the proxy's
// service ticket, so the first login step must ask the KDC, and the KDC is
// a listener that takes the connection and never answers. The probe does
// not wait for it: the step is left at the reply phase's deadline and the
// probe ends with the reply time-out, saying that the Negotiate step did not
// end in time and which service it was for. Once the KDC answers again, the
// same cache logs in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/KerberosRealm.h"
#include "common/Peers.h"
#include "connect/f_HttPTestConnect.h"
#include "platform/f_Gssapi_posix.h"

using namespace upcheck;
using namespace upcheck::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// T = 1000: each phase has 1000 ms, the waiter gives up after 1000 s, so the
// reply phase's deadline is the one that ends the silent step.
constexpr std::int32_t kTimeout = 1000;
// Far short of what a Kerberos library waits for a silent KDC on its own,
// far beyond the phase deadline: a probe that ends within it was not held
// by the KDC.
constexpr auto kHeldBound = 8s;
constexpr auto kLeftBehindEnd = 20s;

// A TCP listener on 127.0.0.1 that accepts nothing and answers nothing:
// connections wait in its queue until it is closed, which resets them.
class SilentKdc {
public:
    SilentKdc() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent KDC: " + std::string(std::strerror(errno)));
        port_ = ntohs(addr.sin_port);
    }
    ~SilentKdc() { Close(); }
    std::uint16_t Port() const { return port_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The Kerberos library reads these when a step runs: set only while no step
// is running (a step left behind is waited for, bounded).
void UseKerberos(const std::string& config, const std::string& cache) {
    const auto bound = Clock::now() + kLeftBehindEnd;
    while (detail::GssapiStepsRunning() != 0 && Clock::now() < bound) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(detail::GssapiStepsRunning(), 0) << "a Kerberos step is still running";
    ::setenv("KRB5_CONFIG", config.c_str(), 1);
    ::setenv("KRB5CCNAME", cache.c_str(), 1);
}

}  // namespace

TEST(NegotiateSilentKdc, TheProbeLeavesTheStepAtTheReplyDeadlineAndLogsInOnceTheKdcAnswers) {
    std::unique_ptr<KerberosRealm> realm = KerberosRealm::Start();
    const std::string cache = realm->MakeTicketCache("silent-probe.ccache");
    std::unique_ptr<PeerProcess> squid =
        StartSquidNegotiate(realm->ClientConfig(), realm->ServiceKeytab(), realm->ServicePrincipal());
    TServerInfo info;
    info.ServerAddress = "127.0.0.1";
    info.ServerPortText = ProgramPeers().Get(PeerKind::Origin).PortText();
    info.UseProxy = true;
    info.ProxyType = kProxyHttp;
    info.ProxyHost = "localhost";  // the service principal HTTP/localhost
    info.ProxyPortText = squid->PortText();

    for (const TProxyAuthMode mode : {TProxyAuthMode::Negotiate, TProxyAuthMode::Any}) {
        SCOPED_TRACE(ProxyAuthModeName(mode));
        // A silent KDC of its own for each probe: the step left behind by
        // the one before ends when that one's listener goes.
        SilentKdc silent;
        UseKerberos(realm->WriteClientConfig("silent-probe-krb5.conf", silent.Port()), cache);
        if (HasFatalFailure()) return;
        info.ProxyAuth = mode;
        std::string message;
        TProbeOutcome outcome;
        const auto started = Clock::now();
        const bool ok = WaitTestConnect(info, message, TProbeLimits(kTimeout), &outcome);
        const auto took = Clock::now() - started;
        std::printf("[ silent   ] %s: %lld ms, %s: %s (%s)\n", ProxyAuthModeName(mode),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    ProbeCauseName(outcome.Cause), outcome.Detail.c_str(), outcome.OsError.c_str());
        EXPECT_FALSE(ok);
        EXPECT_EQ(outcome.Cause, TProbeCause::ReplyTimeout) << ProbeCauseName(outcome.Cause) << ": " << outcome.Detail;
        EXPECT_NE(outcome.Detail.find("the Negotiate login step did not end in time"), std::string::npos)
            << outcome.Detail;
        EXPECT_NE(outcome.OsError.find("HTTP/localhost did not end in time"), std::string::npos) << outcome.OsError;
        // The proxy's offer is known; no answer was sent.
        EXPECT_EQ(outcome.AuthOffered, std::vector<std::string>{"negotiate"});
        EXPECT_EQ(outcome.AuthUsed, "none");
        EXPECT_FALSE(message.empty());
        EXPECT_GE(took, std::chrono::milliseconds(kTimeout)) << "ended before the phase's deadline";
        EXPECT_LT(took, kHeldBound) << "the silent KDC held the probe";
        // The listener goes here: the step left behind fails on its own and ends.
    }

    UseKerberos(realm->ClientConfig(), cache);
    if (HasFatalFailure()) return;
    EXPECT_EQ(detail::GssapiStepsAbandoned(), 0);
    for (const TProxyAuthMode mode : {TProxyAuthMode::Negotiate, TProxyAuthMode::Any}) {
        SCOPED_TRACE(ProxyAuthModeName(mode));
        info.ProxyAuth = mode;
        std::string message;
        TProbeOutcome outcome;
        const bool ok = WaitTestConnect(info, message, TProbeLimits(5000), &outcome);
        EXPECT_TRUE(ok) << ProbeCauseName(outcome.Cause) << ": " << outcome.Detail << squid->LogTail();
        EXPECT_EQ(outcome.AuthUsed, "negotiate");
        EXPECT_EQ(outcome.AuthRounds, 2);
        EXPECT_EQ(message, "");
    }
    ::unsetenv("KRB5CCNAME");
    ::unsetenv("KRB5_CONFIG");
}
