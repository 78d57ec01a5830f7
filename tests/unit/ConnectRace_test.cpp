// The transport's connect to a name with several addresses, through the real
// sockets: the name's IPv4 addresses raced (the next attempt 250 ms after the
// one before, or at once when it failed; the first connection made wins and
// the others are closed), IPv6 only for a name without an IPv4 address or an
// IPv6 literal, and every address reported with its outcome. Names come from
// the library's lookup seam (nothing is looked up by the system); a silent
// address is a listener on a second loopback address whose accept queue is
// full, so that the system drops the SYNs that reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FaultServer.h"
#include "common/TestSocket.h"
#include "platform/f_HttpTransport.h"
#include "platform/f_NameLookup.h"
#include "platform/f_ProbeSocket.h"

namespace upcheck {
namespace {

using namespace upcheck::test;

// The names the seam knows, each with its addresses in the resolver's order.
std::mutex gNamesLock;
std::map<std::string, std::vector<TResolvedAddress>>& Names() {
    static auto* names = new std::map<std::string, std::vector<TResolvedAddress>>;  // lookup threads may outlive a test
    return *names;
}

TLookupOutcome TableLookup(const std::string& host, bool ipv4Only) {
    TLookupOutcome outcome;
    std::lock_guard<std::mutex> guard(gNamesLock);
    const auto found = Names().find(host);
    if (found == Names().end()) {
        outcome.ErrorText = "Host not found (authoritative)";
        return outcome;
    }
    for (const TResolvedAddress& address : found->second) {
        if (!ipv4Only || !address.V6) outcome.Addresses.push_back(address);
    }
    outcome.Ok = !outcome.Addresses.empty();
    if (!outcome.Ok) outcome.ErrorText = "no address";
    return outcome;
}

void SetName(const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<TResolvedAddress> list;
    for (const std::string& text : addresses) {
        const std::optional<TSocketAddress> parsed = ParseIpLiteral(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        TResolvedAddress address;
        address.V6 = parsed->V6;
        address.Bytes = parsed->Bytes;
        list.push_back(address);
    }
    std::lock_guard<std::mutex> guard(gNamesLock);
    Names()[name] = std::move(list);
}

// A listener that keeps silent, closed at the end.
struct TSilent {
    sock::Socket Listener = sock::kNoSocket;
    sock::Socket Filler = sock::kNoSocket;
    TSilent(const std::string& address, std::uint16_t port) { Listener = sock::ListenSilent(address, port, Filler); }
    ~TSilent() {
        if (Filler != sock::kNoSocket) sock::Close(Filler);
        if (Listener != sock::kNoSocket) sock::Close(Listener);
    }
};

using TExpected = std::vector<std::pair<std::string, TAddressResult>>;

// The addresses of the entry for the server's name (or the proxy's) as pairs.
TExpected Listed(const TProbeOutcome& outcome, bool proxy) {
    TExpected listed;
    for (const TNameAddresses& name : outcome.Addresses) {
        if (name.Proxy != proxy) continue;
        for (const TAddressTried& address : name.Addresses) listed.emplace_back(address.Address, address.Result);
    }
    return listed;
}

std::string Describe(const TProbeOutcome& outcome) {
    std::string text = std::string(ProbeCauseName(outcome.Cause)) + " " + outcome.Detail + " |";
    for (const TNameAddresses& name : outcome.Addresses) {
        text += std::string(" ") + (name.Proxy ? "proxy " : "server ") + name.Name + ":";
        for (const TAddressTried& address : name.Addresses)
            text += " " + address.Address + "=" + AddressResultName(address.Result);
        if (name.NotListed) text += " +" + std::to_string(name.NotListed);
    }
    return text;
}

class ConnectRace : public ::testing::Test {
protected:
    void SetUp() override { SetBlockingLookup(&TableLookup); }
    void TearDown() override { SetBlockingLookup(nullptr); }
};

TEST_F(ConnectRace, EveryAddressIsReportedWithItsOutcome) {
    FaultServer origin(ReplyWithStatus(204));
    FaultServer origin6(ReplyWithStatus(204), ListenOn::Loopback6);
    FaultServer proxy(ReplyWithStatus(204));  // an HTTP proxy that answers itself
    const std::uint16_t port = origin.Port();
    const TSilent silent2("127.0.0.2", port), silent3("127.0.0.3", port), silentProxy("127.0.0.2", proxy.Port());
    ASSERT_NE(silent2.Listener, sock::kNoSocket) << "no silent listener on 127.0.0.2 (a full accept queue answers)";
    ASSERT_NE(silent3.Listener, sock::kNoSocket);
    ASSERT_NE(silentProxy.Listener, sock::kNoSocket);
    FaultSocksProxy socks(SocksOptions(5));
    const std::string v4 = "127.0.0.1:" + std::to_string(port);

    SetName("silent-first.race.test", {"127.0.0.2", "::1", "127.0.0.1"});
    SetName("refused-first.race.test", {"127.0.0.4", "127.0.0.1"});
    SetName("proxy.race.test", {"127.0.0.2", "127.0.0.1"});
    SetName("v6-only.race.test", {"::1"});
    SetName("all-silent.race.test", {"127.0.0.2", "::1", "127.0.0.3"});
    SetName("dual.race.test", {"::1", "127.0.0.1"});
    std::vector<std::string> many;
    for (int i = 10; i < 50; ++i) many.push_back("127.0.0." + std::to_string(i));  // nothing listens there
    SetName("forty.race.test", many);

    struct TRow {
        const char* Name;
        THttpRoute Route;
        std::string Host;
        std::uint16_t Port;
        std::string ProxyHost;
        std::uint16_t ProxyPort;
        TProbeCause Cause;  // Ok: a 204 reply head
        std::string Remote;
        bool ProxyEntry;  // the entry checked is the proxy's name
        TExpected Expected;
        std::optional<bool> UsedV6;
        std::size_t NotListed;
    } rows[] = {
        {"silent first address, then a live one", THttpRoute::Direct, "silent-first.race.test", port, "", 0,
         TProbeCause::Ok, v4, false,
         {{"127.0.0.2", TAddressResult::Overtaken}, {"127.0.0.1", TAddressResult::Answered},
          {"::1", TAddressResult::NotTriedIpv6}},
         false, 0},
        {"refused first address: the next one at once", THttpRoute::Direct, "refused-first.race.test", port, "", 0,
         TProbeCause::Ok, v4, false,
         {{"127.0.0.4", TAddressResult::Refused}, {"127.0.0.1", TAddressResult::Answered}}, false, 0},
        {"proxy name: silent first address, then a live one", THttpRoute::HttpProxy, "origin.race.test", 80,
         "proxy.race.test", proxy.Port(), TProbeCause::Ok, "127.0.0.1:" + std::to_string(proxy.Port()), true,
         {{"127.0.0.2", TAddressResult::Overtaken}, {"127.0.0.1", TAddressResult::Answered}}, false, 0},
        {"a name with IPv6 addresses alone", THttpRoute::Direct, "v6-only.race.test", origin6.Port(), "", 0,
         TProbeCause::Ok, "[::1]:" + std::to_string(origin6.Port()), false, {{"::1", TAddressResult::Answered}}, true,
         0},
        {"an IPv6 literal", THttpRoute::Direct, "::1", origin6.Port(), "", 0, TProbeCause::Ok,
         "[::1]:" + std::to_string(origin6.Port()), false, {{"::1", TAddressResult::Answered}}, true, 0},
        {"every IPv4 address silent: the connect time-out", THttpRoute::Direct, "all-silent.race.test", port, "", 0,
         TProbeCause::ConnectTimeout, "", false,
         {{"127.0.0.2", TAddressResult::Silent}, {"127.0.0.3", TAddressResult::Silent},
          {"::1", TAddressResult::NotTriedIpv6}},
         false, 0},
        {"SOCKS 5 resolving here sends the IPv4 address", THttpRoute::Socks5, "dual.race.test", port, "127.0.0.1",
         socks.Port(), TProbeCause::Ok, "127.0.0.1:" + std::to_string(socks.Port()), false,
         {{"127.0.0.1", TAddressResult::SentToProxy}, {"::1", TAddressResult::NotTriedIpv6}}, false, 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        THttpRequest request;
        request.Route = row.Route;
        request.Host = row.Host;
        request.Port = row.Port;
        request.ProxyHost = row.ProxyHost;
        request.ProxyPort = row.ProxyPort;
        request.ResolveHere = row.Route == THttpRoute::Socks5;
        request.Head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
        request.TimeoutMs = 1000;
        THttpCancel cancel;
        const TProbeOutcome outcome = DefaultHttpTransport().Head(request, cancel);
        if (row.Cause == TProbeCause::Ok) {
            EXPECT_EQ(outcome.Status, 204) << Describe(outcome);
        } else {
            EXPECT_EQ(outcome.Cause, row.Cause) << Describe(outcome);
        }
        EXPECT_EQ(outcome.Remote, row.Remote);
        EXPECT_EQ(Listed(outcome, row.ProxyEntry), row.Expected) << Describe(outcome);
        for (const TNameAddresses& name : outcome.Addresses) {
            if (name.Proxy != row.ProxyEntry) continue;
            EXPECT_EQ(name.UsedV6, row.UsedV6);
            EXPECT_EQ(name.NotListed, row.NotListed);
            EXPECT_EQ(name.Literal, row.Host == "::1");
        }
    }
    // The overtaken attempts were closed: only the fillers of the silent
    // listeners are still connected to their port (once the SOCKS proxy,
    // whose own connection to the origin counts as well, has stopped).
    socks.Stop();
    EXPECT_EQ(sock::ClientEndsTo(port).Found, 2);
    EXPECT_EQ(sock::ClientEndsTo(proxy.Port()).Found, 1);

    // A name with 40 addresses, none of which listens: the first 16 are
    // tried and listed, each refused at once, the rest counted.
    THttpRequest request;
    request.Host = "forty.race.test";
    request.Port = port;
    request.Head = "HEAD / HTTP/1.1\r\n\r\n";
    request.TimeoutMs = 1000;
    THttpCancel cancel;
    const TProbeOutcome forty = DefaultHttpTransport().Head(request, cancel);
    EXPECT_EQ(forty.Cause, TProbeCause::ConnectRefused) << Describe(forty);
    ASSERT_EQ(forty.Addresses.size(), 1u);
    EXPECT_EQ(forty.Addresses[0].Addresses.size(), kMaxListedAddresses);
    EXPECT_EQ(forty.Addresses[0].NotListed, 40 - kMaxListedAddresses);
    for (const TAddressTried& address : forty.Addresses[0].Addresses) {
        EXPECT_EQ(address.Result, TAddressResult::Refused) << address.Address;
        EXPECT_FALSE(address.OsError.empty());
    }
}

TEST_F(ConnectRace, GiveUpAndCancelEndEveryAttempt) {
    FaultServer origin(ReplyWithStatus(204));
    const std::uint16_t port = origin.Port();
    const TSilent silent2("127.0.0.2", port), silent3("127.0.0.3", port), silent5("127.0.0.5", port);
    ASSERT_NE(silent2.Listener, sock::kNoSocket);
    ASSERT_NE(silent3.Listener, sock::kNoSocket);
    ASSERT_NE(silent5.Listener, sock::kNoSocket);
    SetName("held.race.test", {"127.0.0.2", "127.0.0.3", "127.0.0.5"});
    THttpRequest request;
    request.Host = "held.race.test";
    request.Port = port;
    request.Head = "HEAD / HTTP/1.1\r\n\r\n";
    request.TimeoutMs = 5000;

    // The give-up point comes before the third attempt's turn (at 500 ms).
    {
        request.GiveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        THttpCancel cancel;
        const TProbeOutcome outcome = DefaultHttpTransport().Head(request, cancel);
        EXPECT_EQ(outcome.Cause, TProbeCause::Cancelled) << Describe(outcome);
        const TExpected expected{{"127.0.0.2", TAddressResult::Cancelled},
                                 {"127.0.0.3", TAddressResult::Cancelled},
                                 {"127.0.0.5", TAddressResult::NotTriedCancelled}};
        EXPECT_EQ(Listed(outcome, false), expected) << Describe(outcome);
    }
    // A cancel from another thread while the attempts are under way.
    {
        request.GiveUpAt.reset();
        THttpCancel cancel;
        std::optional<TProbeOutcome> outcome;
        std::thread worker([&] { outcome = DefaultHttpTransport().Head(request, cancel); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the race
        cancel.Cancel();
        worker.join();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->Cause, TProbeCause::Cancelled) << Describe(*outcome);
        const TExpected listed = Listed(*outcome, false);
        ASSERT_EQ(listed.size(), 3u) << Describe(*outcome);
        EXPECT_EQ(listed[0].second, TAddressResult::Cancelled) << Describe(*outcome);
        for (const auto& [address, result] : listed) {
            EXPECT_TRUE(result == TAddressResult::Cancelled || result == TAddressResult::NotTriedCancelled)
                << address << " " << AddressResultName(result);
        }
    }
    EXPECT_EQ(sock::ClientEndsTo(port).Found, 3);  // the fillers alone
}

}  // namespace
}  // namespace upcheck
