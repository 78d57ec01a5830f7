// Replies of the 1xx class through the real transport, sent by the fault
// servers: every 1xx head is interim, so a probe reads on to the final reply
// and judges that one; a peer that sends a 1xx head and then closes has sent
// no reply, which is "网络连接异常" (a closed connection), never a status
// message. Directly, through an HTTP proxy that answers in the origin's place,
// and through a SOCKS 5 proxy that forwards to such an origin.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/FaultServer.h"
#include "connect/f_HttPTestConnect.h"
#include "connect/f_ServerInfo.h"

namespace upcheck {
namespace {

using namespace upcheck::test;

enum class TRoute { Direct, HttpProxy, Socks5 };

const char* RouteName(TRoute route) {
    switch (route) {
        case TRoute::Direct: return "direct";
        case TRoute::HttpProxy: return "HTTP proxy";
        case TRoute::Socks5: return "SOCKS 5";
    }
    return "?";
}

struct TCase {
    const char* Name;
    std::string Bytes;      // what the peer sends, before it closes the connection
    bool Ok;
    const char* Message;
    TProbeCause Cause;
    int Status;             // of the final reply; 0 when none came
    const char* InDetail;   // a piece of the diagnosis' detail; empty: not checked
};

}  // namespace

TEST(InterimReplies, OnlyTheFinalReplyCountsOnEveryRoute) {
    const TCase cases[] = {
        {"199 then a close", "HTTP/1.1 199 X\r\n\r\n", false, "网络连接异常", TProbeCause::ConnectionClosed, 0,
         "after an interim 199 reply"},
        {"101 then a close", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, "网络连接异常",
         TProbeCause::ConnectionClosed, 0, "after an interim 101 reply"},
        {"100, 103 and 150 then a close", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 150\r\n\r\n",
         false, "网络连接异常", TProbeCause::ConnectionClosed, 0, "after an interim 150 reply"},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "",
         TProbeCause::Ok, 200, ""},
        {"102 then 204", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true, "", TProbeCause::Ok,
         204, ""},
        {"103 with a Location then 200", "HTTP/1.1 103 Early Hints\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true,
         "", TProbeCause::Ok, 200, ""},
        {"199 then 404", "HTTP/1.1 199 X\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", false, "目标地址无法到达",
         TProbeCause::HttpStatus, 404, ""},
        {"199 then 500", "HTTP/1.1 199 X\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n", false, "500:网络连接异常",
         TProbeCause::HttpStatus, 500, ""},
        {"199 then no HTTP", "HTTP/1.1 199 X\r\n\r\nSSH-2.0-x\r\n", false, "网络连接异常", TProbeCause::BadReply, 0,
         ""},
    };
    for (TRoute route : {TRoute::Direct, TRoute::HttpProxy, TRoute::Socks5}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(RouteName(route)) + ": " + c.Name);
            FaultServer peer(Behaviour(FaultAction::Reply, c.Bytes));
            std::unique_ptr<FaultSocksProxy> socks;
            TServerInfo info;
            info.ServerAddress = "127.0.0.1";
            info.ServerPortText = peer.PortText();
            info.ServerAction = "check";
            if (route == TRoute::HttpProxy) {
                // The fault server stands in for the proxy: its reply is the
                // proxy's answer for the origin.
                info.ServerPortText = "8080";
                info.UseProxy = true;
                info.ProxyType = kProxyHttp;
                info.ProxyHost = "127.0.0.1";
                info.ProxyPortText = peer.PortText();
            } else if (route == TRoute::Socks5) {
                socks = std::make_unique<FaultSocksProxy>(SocksOptions(5));
                info.UseProxy = true;
                info.ProxyType = kProxySocks5;
                info.ProxyHost = "127.0.0.1";
                info.ProxyPortText = socks->PortText();
            }
            std::string message = "before";
            TProbeOutcome outcome;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(WaitTestConnect(info, message, 3000, &outcome), c.Ok);
            // The close ends the probe, not the time-out.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
            EXPECT_EQ(message, c.Message);
            EXPECT_STREQ(ProbeCauseName(outcome.Cause), ProbeCauseName(c.Cause)) << outcome.Detail;
            EXPECT_EQ(outcome.Status, c.Status) << outcome.Detail;
            if (*c.InDetail) {
                EXPECT_NE(outcome.Detail.find(c.InDetail), std::string::npos) << outcome.Detail;
            }
            EXPECT_EQ(peer.Accepted(), 1);
            const std::string request = peer.LastRequest();
            const std::string target = route == TRoute::HttpProxy ? "HEAD http://127.0.0.1:8080/check HTTP/1.1"
                                                                  : "HEAD /check HTTP/1.1";
            EXPECT_EQ(request.substr(0, request.find("\r\n")), target);
            if (socks) {
                EXPECT_EQ(socks->Accepted(), 1);
            }
        }
    }
}

}  // namespace upcheck
