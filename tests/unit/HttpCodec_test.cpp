#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/f_HttpCodec.h"

using namespace upcheck;

TEST(ProbeUrl, BuiltFromAddressPortAndAction) {
    const struct {
        const char* address;
        const char* port;
        const char* action;
        const char* url;  // nullptr: nothing is left of the address
    } cases[] = {
        {"update.example.com", "80", "", "http://update.example.com:80"},
        {"HTTP://Host.Example/", "8080", "", "http://host.example:8080"},
        {"host.example", "8080", "", "http://host.example:8080"},
        {"host.example//", "80", "", "http://host.example/:80"},
        {"host.example", "80", "/check", "http://host.example:80//check"},
        {"host.example", "80", "Check/Ver.TXT", "http://host.example:80/Check/Ver.TXT"},
        {"xhttp://a.example", "1", "", "http://a.example:1"},
        {"http://http://b.example", "1", "", "http://http://b.example:1"},
        {"Mixed.CASE", "", "", "http://mixed.case:"},
        {"host", " 80x", "", "http://host: 80x"},
        {"", "80", "x", nullptr},
        {"http://", "80", "", nullptr},
        {"HTTP:///", "80", "", nullptr},
        {"/", "80", "", nullptr},
    };
    for (const auto& c : cases) {
        const auto url = BuildProbeUrl(c.address, c.port, c.action);
        if (c.url == nullptr) {
            EXPECT_FALSE(url.has_value()) << c.address;
        } else {
            ASSERT_TRUE(url.has_value()) << c.address;
            EXPECT_EQ(*url, c.url) << c.address;
        }
    }
}

TEST(ProbeUrl, CapitalSchemeAndTrailingSlashGiveTheBareHostsUrl) {
    EXPECT_EQ(BuildProbeUrl("HTTP://Host.Example/", "80", "a"), BuildProbeUrl("host.example", "80", "a"));
}

TEST(ProbeTarget, SplitsHostPortAndPath) {
    const struct {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* hostHeader;
        const char* path;
    } cases[] = {
        {"http://h.example:80", "h.example", 80, "h.example", "/"},
        {"http://h.example:8080/a/b", "h.example", 8080, "h.example:8080", "/a/b"},
        {"http://h.example:/x", "h.example", 80, "h.example", "/x"},
        {"http://h.example:00080", "h.example", 80, "h.example", "/"},
        {"http://h.example:80//check", "h.example", 80, "h.example", "//check"},
        {"http://127.0.0.1:65535/", "127.0.0.1", 65535, "127.0.0.1:65535", "/"},
        {"http://[::1]:81/p", "::1", 81, "[::1]:81", "/p"},
        {"http://::1:81", "::1", 81, "[::1]:81", "/"},
        {"http://h:80?q=1", "h", 80, "h", "/?q=1"},
        {"http://h/:80", "h", 80, "h", "/:80"},                    // the host ended at "/"
        {"http://h.example/app:8080/x", "h.example", 80, "h.example", "/app:8080/x"},
        {"http://h:80/a b", "h", 80, "h", "/a%20b"},
        {"http://h:80/a#frag", "h", 80, "h", "/a%23frag"},
    };
    for (const auto& c : cases) {
        const auto t = ParseProbeUrl(c.url);
        ASSERT_TRUE(t.has_value()) << c.url;
        EXPECT_EQ(t->Host, c.host) << c.url;
        EXPECT_EQ(t->Port, c.port) << c.url;
        EXPECT_EQ(t->HostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(t->Path, c.path) << c.url;
    }
}

TEST(ProbeTarget, RefusesTextThatWouldChangeTheRequest) {
    for (const char* url : {
             "http://h.example:80/x\r\nX-Injected: 1",  // CR LF in the path
             "http://h.example\r\nX: 1:80",             // in the host
             "http://h.example:80\n",                   // LF alone
             "http://h.example:8\r0",                   // in the port
             "http://h.exa\tmple:80",                   // other control characters
             "http://h.example:80/a\x01",
             "http://h.example:80/a\x7f",
             "http://h.ex ample:80",                    // a space in the host
             "http:// h.example:80",
             "http://h.example: 80",                    // port texts that are no port
             "http://h.example:80x",
             "http://h.example:0",
             "http://h.example:65536",
             "http://h.example:-1",
             "http://h.example:+80",
             "http://h.example:999999999999999999999",
             "http://:80",                               // no host
             "http://[::1:80",
             "http://[::1]x:80",
             "ftp://h.example:80",
         }) {
        EXPECT_FALSE(ParseProbeUrl(url).has_value()) << testing::PrintToString(std::string(url));
    }
}

TEST(PercentEncoding, KeepsTargetCharactersAndEscapesTheRest) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"/a-b._~!$&'()*+,;=:@/?x=1", "/a-b._~!$&'()*+,;=:@/?x=1"},
        {"/a b", "/a%20b"},
        {"/%41%2f", "/%41%2f"},
        {"/100%", "/100%25"},
        {"/%4", "/%254"},
        {"/%zz", "/%25zz"},
        {"/\"<>\\^`{|}#", "/%22%3C%3E%5C%5E%60%7B%7C%7D%23"},
        {"/\xe4\xb8\xad", "/%E4%B8%AD"},
        {"/caf\xe9", "/caf%E9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncodeTarget(c.in), c.out) << c.in;
}

TEST(Base64, StandardAlphabetWithPadding) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}, {"\xff\xfe", "//4="}};
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

// The decoder takes back what the encoder makes, padded or not, and refuses
// every text no encoder makes, and any text whose bytes would pass the cap.
TEST(Base64, DecodesWhatIsBase64AndRefusesTheRest) {
    const struct {
        const char* In;
        std::size_t Max;
        std::optional<std::string> Out;
    } cases[] = {
        {"", 16, std::string()},
        {"TQ==", 16, std::string("M")},
        {"TWE=", 16, std::string("Ma")},
        {"TWFu", 16, std::string("Man")},
        {"TQ", 16, std::string("M")},  // unpadded
        {"TWE", 16, std::string("Ma")},
        {"+/+/", 16, std::string("\xfb\xff\xbf")},
        {"TWFu", 3, std::string("Man")},
        {"TWFu", 2, std::nullopt},  // three bytes over a cap of two
        {"TWFuTQ==", 3, std::nullopt},
        {"T", 16, std::nullopt},  // one digit encodes no byte
        {"TWFuT", 16, std::nullopt},
        {"TQ=", 16, std::nullopt},  // padding short of a block
        {"TWFu====", 16, std::nullopt},
        {"T===", 16, std::nullopt},
        {"TQ==TQ==", 16, std::nullopt},  // padding inside
        {"TW=u", 16, std::nullopt},
        {"TW u", 16, std::nullopt},  // a blank
        {"TW-u", 16, std::nullopt},  // the URL alphabet is another
        {"TW\nu", 16, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.In, c.Max), c.Out) << c.In;
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(Base64Decode(Base64Encode(part), part.size()), part) << n;
    }
}

TEST(HeadRequest, OriginFormForDirectAndSocks) {
    const TProbeTarget t = *ParseProbeUrl("http://h.example:8080/a%20b?x");
    EXPECT_EQ(BuildHeadRequest(t, false),
              "HEAD /a%20b?x HTTP/1.1\r\n"
              "Host: h.example:8080\r\n"
              "User-Agent: upcheck/" UPCHECK_VERSION "\r\n"
              "Accept: */*\r\n"
              "Connection: close\r\n\r\n");
}

TEST(HeadRequest, AbsoluteFormAndBasicLoginViaHttpProxy) {
    const TProbeTarget t = *ParseProbeUrl("http://h.example:80/check");
    EXPECT_EQ(BuildHeadRequest(t, true, true, "Aladdin", "open sesame"),
              "HEAD http://h.example/check HTTP/1.1\r\n"
              "Host: h.example\r\n"
              "User-Agent: upcheck/" UPCHECK_VERSION "\r\n"
              "Accept: */*\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Connection: close\r\n\r\n");
    // Without a login no credentials go out, whatever the texts hold.
    const TSecretText plain = BuildHeadRequest(t, true, false, "user", "secret");
    EXPECT_EQ(plain.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(plain.find("secret"), std::string::npos);
    // Credentials with CR LF are carried encoded, never raw.
    const TSecretText crlf = BuildHeadRequest(t, true, true, "u\r\nX: 1", "p");
    EXPECT_EQ(crlf.find("X: 1"), std::string::npos);
}

namespace {
const char* Name(THeadState s) {
    switch (s) {
        case THeadState::Incomplete: return "Incomplete";
        case THeadState::Complete: return "Complete";
        case THeadState::Malformed: return "Malformed";
        case THeadState::TooLarge: return "TooLarge";
    }
    return "?";
}
}  // namespace

TEST(ReplyHead, ParsesStatusLocationAndInterimReplies) {
    const struct {
        std::string bytes;
        THeadState state;
        int status;
        bool location;
        bool success;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 204 No Content\r\n\r\n", THeadState::Complete, 204, false, true},
        {"HTTP/1.0 200\r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 200 OK\n\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 201 Created\r\nLocation: /new\r\n\r\n", THeadState::Complete, 201, true, false},
        {"HTTP/1.1 200 OK\r\nlocation:  \r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 302 Found\r\nLOCATION: http://x/\r\n\r\n", THeadState::Complete, 302, true, false},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", THeadState::Complete, 304, false, false},
        {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n", THeadState::Complete, 404, false, false},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 103 Early\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n",
         THeadState::Complete, 500, false, false},
        {"HTTP/1.1 100 Continue\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nno colon here\r\n\r\n", THeadState::Complete, 200, false, true},
        {"HTTP/1.1 100 Continue\r\n\r\n", THeadState::Incomplete, 0, false, false},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", THeadState::Incomplete, 0, false, false},
        {"HTTP/1.1 20", THeadState::Incomplete, 0, false, false},
        {"HTT", THeadState::Incomplete, 0, false, false},
        {"", THeadState::Incomplete, 0, false, false},
        {"SSH-2.0-OpenSSH\r\n", THeadState::Malformed, 0, false, false},
        {"garbage without end", THeadState::Malformed, 0, false, false},
        {"\x16\x03\x01", THeadState::Malformed, 0, false, false},
        {"HTTP/1.1 2000 OK\r\n\r\n", THeadState::Malformed, 0, false, false},
        {"HTTP/1.1 099 Low\r\n\r\n", THeadState::Malformed, 0, false, false},
        {"HTTP/1.1 abc\r\n\r\n", THeadState::Malformed, 0, false, false},
        {"HTTP/1.1  200 OK\r\n\r\n", THeadState::Malformed, 0, false, false},
        {"HTTP/1.1 100 Continue\r\n\r\nxyz", THeadState::Malformed, 0, false, false},
    };
    for (const auto& c : cases) {
        const TReplyHead h = ParseReplyHead(c.bytes);
        EXPECT_EQ(Name(h.State), std::string(Name(c.state))) << testing::PrintToString(c.bytes);
        if (c.state == THeadState::Complete) {
            EXPECT_EQ(h.Status, c.status) << c.bytes;
            EXPECT_EQ(h.HasLocation, c.location) << c.bytes;
        }
        EXPECT_EQ(IsSuccessReply(h), c.success) << c.bytes;
    }
}

// Every 1xx code is interim, the ones that are not registered included: the
// head waits for a final reply after it, and says which 1xx it skipped last.
TEST(ReplyHead, EveryOneHundredClassHeadIsInterim) {
    const struct {
        std::string bytes;
        THeadState state;
        int status;   // of the final head
        int interim;  // the last 1xx skipped
    } cases[] = {
        {"HTTP/1.1 199 X\r\n\r\n", THeadState::Incomplete, 0, 199},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", THeadState::Incomplete, 0, 101},
        {"HTTP/1.1 150\r\n\r\n", THeadState::Incomplete, 0, 150},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", THeadState::Complete, 200, 100},
        {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", THeadState::Complete, 204, 102},
        {"HTTP/1.1 199 X\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", THeadState::Complete, 404, 199},
        {"HTTP/1.1 100 A\r\n\r\nHTTP/1.1 103 B\r\n\r\nHTTP/1.1 199 C\r\n\r\n", THeadState::Incomplete, 0, 199},
        {"HTTP/1.1 199 X\r\n\r\nHTTP/1.1 2", THeadState::Incomplete, 0, 199},
        {"HTTP/1.1 199 X\r\n\r\nnot a status line\r\n", THeadState::Malformed, 0, 199},
        {"HTTP/1.1 200 OK\r\n\r\n", THeadState::Complete, 200, 0},
        {"HTTP/1.1 199 X\r\n", THeadState::Incomplete, 0, 0},  // its head has not ended yet
    };
    for (const auto& c : cases) {
        const TReplyHead h = ParseReplyHead(c.bytes);
        EXPECT_EQ(Name(h.State), std::string(Name(c.state))) << testing::PrintToString(c.bytes);
        EXPECT_EQ(h.Interim, c.interim) << testing::PrintToString(c.bytes);
        if (c.state == THeadState::Complete) {
            EXPECT_EQ(h.Status, c.status) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(ReplyHead, LengthEndsAtTheBlankLineAndTheBodyIsNotLookedAt) {
    const std::string head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    const TReplyHead h = ParseReplyHead(head + "HTTP/1.1 500 body that looks like a head\r\n\r\n");
    EXPECT_EQ(h.State, THeadState::Complete);
    EXPECT_EQ(h.Status, 200);
    EXPECT_EQ(h.Length, head.size());
}

TEST(ReplyHead, HeadLimitIs64KiB) {
    std::string big = "HTTP/1.1 200 OK\r\n";
    while (big.size() < kMaxReplyHead + 10) big += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    EXPECT_EQ(ParseReplyHead(big).State, THeadState::TooLarge);
    EXPECT_EQ(ParseReplyHead(big.substr(0, kMaxReplyHead - 1)).State, THeadState::Incomplete);

    // A complete head just inside the limit is accepted; one byte over is not.
    std::string fits = "HTTP/1.1 200 OK\r\nX: ";
    fits += std::string(kMaxReplyHead - fits.size() - 4, 'a');
    fits += "\r\n\r\n";
    ASSERT_EQ(fits.size(), kMaxReplyHead);
    EXPECT_EQ(ParseReplyHead(fits).State, THeadState::Complete);
    std::string over = "HTTP/1.1 200 OK\r\nX: ";
    over += std::string(kMaxReplyHead - over.size() - 3, 'a');
    over += "\r\n\r\n";
    EXPECT_EQ(ParseReplyHead(over).State, THeadState::TooLarge);
}

TEST(ReplyHead, ByteByByteGivesTheSameAnswerAsAllAtOnce) {
    const std::string reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\nA: b\r\n\r\n";
    for (std::size_t n = 0; n < reply.size(); ++n)
        EXPECT_EQ(ParseReplyHead(reply.substr(0, n)).State, THeadState::Incomplete) << n;
    const TReplyHead h = ParseReplyHead(reply);
    EXPECT_EQ(h.State, THeadState::Complete);
    EXPECT_EQ(h.Status, 302);
    EXPECT_TRUE(h.HasLocation);
}
