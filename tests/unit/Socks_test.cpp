/*
 * Checks the parsers for IP literals and the functions that build SOCKS4 and SOCKS5 requests and
 * read their replies, all on strings in memory without a socket. The login and connect builders
 * return an optional that is empty when a field cannot be carried in the message. The reply
 * parsers take the bytes received so far and answer with a status and, for replies of more than
 * one size, the total length to read up to. The last test drives the SOCKS5 connect parser in a
 * loop, as a transport would, to show that these lengths never reach past the reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/f_Socks.h"

using namespace upcheck;

namespace {

// The values are ints so that bytes above 127, such as 0xFF, can be listed without a narrowing
// error. Zero bytes are kept, where a string built from a plain literal would end at the first
// one.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Turns a status into text so that a failed check prints a readable word. The callers wrap one
// side in std::string, because EXPECT_EQ on two char pointers would compare addresses.
const char* Name(TSocksStatus s) {
    switch (s) {
        case TSocksStatus::NeedMore: return "NeedMore";
        case TSocksStatus::Granted: return "Granted";
        case TSocksStatus::Refused: return "Refused";
        case TSocksStatus::Malformed: return "Malformed";
    }
    return "?";
}

struct ReplyCase {
    std::string bytes;
    TSocksStatus status;
    // The length counts from the start of the reply; it is not the number of bytes still missing.
    std::size_t length;
};

}  // namespace

TEST(IpLiterals, IPv4IsStrictDottedQuad) {
    const struct {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 4> bytes;
    } cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}}, {"0.0.0.0", true, {0, 0, 0, 0}}, {"255.255.255.255", true, {255, 255, 255, 255}},
        {"10.20.30.40", true, {10, 20, 30, 40}}, {"256.0.0.1", false, {}}, {"1.2.3", false, {}}, {"1.2.3.4.5", false, {}},
        {"1.2.3.", false, {}}, {"01.2.3.4", false, {}}, {"1..3.4", false, {}}, {"a.b.c.d", false, {}},
        {"1.2.3.4 ", false, {}}, {"", false, {}}, {"1234.1.1.1", false, {}}, {"localhost", false, {}},
    };
    for (const auto& c : cases) {
        const auto v4 = ParseIPv4Literal(c.text);
        // ASSERT ends the test on a mismatch, so the dereference below never meets an empty
        // optional.
        ASSERT_EQ(v4.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*v4, c.bytes) << c.text;
        }
    }
}

TEST(IpLiterals, IPv6WithCompressionAndIPv4Tail) {
    using A = std::array<std::uint8_t, 16>;
    const struct {
        const char* text;
        bool ok;
        A bytes;
    } cases[] = {
        {"::1", true, A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::", true, A{}},
        {"2001:db8::ff00:42:8329", true, A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29}},
        {"1:2:3:4:5:6:7:8", true, A{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"fe80::", true, A{0xfe, 0x80}},
        {"::ffff:1.2.3.4", true, A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:7::", true, A{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {"1::2::3", false, {}}, {":::", false, {}}, {"1:2:3:4:5:6:7", false, {}}, {"1:2:3:4:5:6:7:8:9", false, {}},
        {"12345::", false, {}}, {"g::1", false, {}}, {":1::", false, {}}, {"1:", false, {}}, {"[::1]", false, {}},
        {"abc", false, {}}, {"1.2.3.4", false, {}}, {"example.com", false, {}}, {"::1%eth0", false, {}},
    };
    for (const auto& c : cases) {
        const auto v6 = ParseIPv6Literal(c.text);
        ASSERT_EQ(v6.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*v6, c.bytes) << c.text;
        }
    }
}

// The port goes high byte first: 8080 is 0x1f90, sent as 0x1f, 0x90. A zero byte ends the user id,
// so an empty id still adds one byte.
TEST(Socks4, ConnectRequestCarriesPortAddressAndUserId) {
    EXPECT_EQ(*Socks4ConnectRequest({127, 0, 0, 1}, 8080, ""), Bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0}));
    EXPECT_EQ(*Socks4ConnectRequest({10, 1, 2, 3}, 80, "bob"),
              Bytes({4, 1, 0, 80, 10, 1, 2, 3, 'b', 'o', 'b', 0}));
    // A zero inside the id would end it early and leave the "b" as stray bytes after the request,
    // so no request is built.
    EXPECT_FALSE(Socks4ConnectRequest({10, 1, 2, 3}, 80, std::string("a\0b", 3)).has_value());
}

// The first byte may be 0 or 4. With another one the reply is malformed at once, without waiting
// for all eight bytes: a lone "H" is enough, and its length is then 1, the bytes at hand.
TEST(Socks4, OnlyReplyCode5AGrants) {
    const ReplyCase cases[] = {
        {Bytes({0, 0x5A, 0, 80, 0, 0, 0, 0}), TSocksStatus::Granted, 8},
        {Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}), TSocksStatus::Granted, 8},
        {Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), TSocksStatus::Refused, 8},
        {Bytes({0, 0x5C, 0, 0, 0, 0, 0, 0}), TSocksStatus::Refused, 8},
        {Bytes({0, 0x5D, 0, 0, 0, 0, 0, 0}), TSocksStatus::Refused, 8},
        {Bytes({0, 0x00, 0, 0, 0, 0, 0, 0}), TSocksStatus::Refused, 8},
        {Bytes({5, 0x5A, 0, 0, 0, 0, 0, 0}), TSocksStatus::Malformed, 8},
        {"HTTP/1.0 400", TSocksStatus::Malformed, 8},
        {"H", TSocksStatus::Malformed, 1},
        {"", TSocksStatus::NeedMore, 8},
        {Bytes({0, 0x5A, 0, 80}), TSocksStatus::NeedMore, 8},
    };
    for (const auto& c : cases) {
        const TSocksReply r = Socks4ParseReply(c.bytes);
        EXPECT_EQ(Name(r.Status), std::string(Name(c.status))) << testing::PrintToString(c.bytes);
        EXPECT_EQ(r.Length, c.length) << testing::PrintToString(c.bytes);
    }
}

TEST(Socks5, GreetingOffersLoginOnlyBesideNoAuthentication) {
    // The second byte counts the methods that follow: one method, 0, without a login; two, 0 and
    // 2, with it.
    EXPECT_EQ(Socks5Greeting(false), Bytes({5, 1, 0}));
    EXPECT_EQ(Socks5Greeting(true), Bytes({5, 2, 0, 2}));
}

// The same bytes 5, 2 are granted when the login was offered and refused when it was not, so the
// caller must pass the flag it used for the greeting.
TEST(Socks5, MethodReplyMustBeAnOfferedMethod) {
    const struct {
        std::string bytes;
        bool offeredLogin;
        TSocksStatus status;
        std::uint8_t method;
    } cases[] = {
        {Bytes({5, 0}), false, TSocksStatus::Granted, 0},  {Bytes({5, 0}), true, TSocksStatus::Granted, 0},
        {Bytes({5, 2}), true, TSocksStatus::Granted, 2},   {Bytes({5, 2}), false, TSocksStatus::Refused, 2},
        {Bytes({5, 1}), true, TSocksStatus::Refused, 1},   {Bytes({5, 0xFF}), true, TSocksStatus::Refused, 0xFF},
        {Bytes({5, 0xFF}), false, TSocksStatus::Refused, 0xFF}, {Bytes({4, 0}), false, TSocksStatus::Malformed, 0},
        {Bytes({5}), false, TSocksStatus::NeedMore, 0},    {"", true, TSocksStatus::NeedMore, 0},
    };
    for (const auto& c : cases) {
        const TSocksReply r = Socks5ParseMethodReply(c.bytes, c.offeredLogin);
        EXPECT_EQ(Name(r.Status), std::string(Name(c.status))) << testing::PrintToString(c.bytes) << c.offeredLogin;
        // With fewer than two bytes no method has arrived yet, so the code is not compared.
        if (c.status != TSocksStatus::NeedMore) {
            EXPECT_EQ(r.Code, c.method);
        }
    }
}

// Each field follows a single length byte, which limits it to 255 bytes. A longer one yields no
// request at all; it is not cut short.
TEST(Socks5, LoginRequestFollowsRfc1929AndRefusesLongFields) {
    EXPECT_EQ(*Socks5LoginRequest("al", "pw!"), Bytes({1, 2, 'a', 'l', 3, 'p', 'w', '!'}));
    EXPECT_EQ(*Socks5LoginRequest("", ""), Bytes({1, 0, 0}));
    const std::string max(255, 'x'), over(256, 'x');
    const auto longest = Socks5LoginRequest(max, max);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 3u + 255 + 255);
    // Where char is signed, the length byte 255 would read as -1 without the cast.
    EXPECT_EQ(static_cast<unsigned char>((*longest)[1]), 255);
    EXPECT_FALSE(Socks5LoginRequest(over, "p").has_value());
    EXPECT_FALSE(Socks5LoginRequest("u", over).has_value());
}

// This reply has its own version byte, 1, so one that starts with 5 is malformed. A second byte
// other than 0 is a refusal.
TEST(Socks5, LoginReply) {
    const ReplyCase cases[] = {
        {Bytes({1, 0}), TSocksStatus::Granted, 2},   {Bytes({1, 1}), TSocksStatus::Refused, 2},
        {Bytes({1, 0xFF}), TSocksStatus::Refused, 2}, {Bytes({5, 0}), TSocksStatus::Malformed, 2},
        {Bytes({1}), TSocksStatus::NeedMore, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Name(Socks5ParseLoginReply(c.bytes).Status), std::string(Name(c.status)))
            << testing::PrintToString(c.bytes);
}

// A host that parses as a strict literal is sent as an address, type 1 for IPv4 and 4 for IPv6;
// other hosts go as type 3, a length byte and the name. Port 443 is 0x01BB, sent as 1, 0xBB.
TEST(Socks5, ConnectRequestPicksAddressType) {
    const struct {
        std::string host;
        std::uint16_t port;
        std::string expected;
    } cases[] = {
        {"127.0.0.1", 80, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"::1", 443, Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB})},
        {"example.com", 8080, Bytes({5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x1f, 0x90})},
        {"127.1", 80, Bytes({5, 1, 0, 3, 5, '1', '2', '7', '.', '1', 0, 80})},  // not a strict literal: a name
    };
    for (const auto& c : cases) EXPECT_EQ(*Socks5ConnectRequest(c.host, c.port), c.expected) << c.host;
    const std::string longest(255, 'a');
    const auto atLimit = Socks5ConnectRequest(longest, 1);
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->size(), 4u + 1 + 255 + 2);
    // The name's length has to fit one byte, where 256 would wrap to 0.
    EXPECT_FALSE(Socks5ConnectRequest(std::string(256, 'a'), 1).has_value());
    EXPECT_FALSE(Socks5ConnectRequest("", 1).has_value());
}

// Five bytes are needed first, as the fifth may be the length of a name. Then the total is known:
// 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1 + 3 + 2 = 10 for a name of three
// letters. A refusal shows in the second byte, so 5, 1 is answered without waiting for the rest.
TEST(Socks5, ConnectReplyLengthFollowsAddressType) {
    const ReplyCase cases[] = {
        {Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), TSocksStatus::Granted, 10},
        {Bytes({5, 0, 0, 1, 127}), TSocksStatus::NeedMore, 10},
        {Bytes({5, 0, 0}), TSocksStatus::NeedMore, 5},
        {"", TSocksStatus::NeedMore, 5},
        {Bytes({5, 0, 0, 4, 0}), TSocksStatus::NeedMore, 22},
        {Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), TSocksStatus::Granted, 22},
        {Bytes({5, 0, 0, 3, 3}), TSocksStatus::NeedMore, 10},
        {Bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}), TSocksStatus::Granted, 10},
        {Bytes({5, 0, 0, 3, 0, 0, 80}), TSocksStatus::Granted, 7},
        {Bytes({5, 1}), TSocksStatus::Refused, 2},
        {Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), TSocksStatus::Refused, 10},
        {Bytes({5, 0, 0, 2, 0}), TSocksStatus::Malformed, 5},
        {Bytes({4, 0, 0, 1, 0}), TSocksStatus::Malformed, 5},
        {"HTTP/", TSocksStatus::Malformed, 5},
    };
    for (const auto& c : cases) {
        const TSocksReply r = Socks5ParseConnectReply(c.bytes);
        EXPECT_EQ(Name(r.Status), std::string(Name(c.status))) << testing::PrintToString(c.bytes);
        EXPECT_EQ(r.Length, c.length) << testing::PrintToString(c.bytes);
    }
}

TEST(Socks5, ReadingExactlyWhatTheParserAsksNeverOverreads) {
    // A transport reads up to Length each time; feed replies byte by byte
    // through that rule and check it ends exactly at the reply's end.
    const std::string replies[] = {
        Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}),
        Bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 1, 0}),
        Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
    };
    for (const std::string& reply : replies) {
        const std::string stream = reply + "HTTP/1.1 200 OK\r\n";  // what follows must stay unread
        std::string have;
        // Parsing the empty string first gives the size of the first read, five bytes.
        TSocksReply r = Socks5ParseConnectReply(have);
        while (r.Status == TSocksStatus::NeedMore) {
            // Checked before each read, since a greater length would take bytes of the HTTP answer
            // that follows.
            ASSERT_LE(r.Length, reply.size());
            // The length is a total, so the buffer is cut again from the start, not appended to.
            // For the reply with "host" it is 5, then 4 + 1 + 4 + 2 = 11. The loop ends only
            // because each further request for bytes asks for more than before.
            have = stream.substr(0, r.Length);
            r = Socks5ParseConnectReply(have);
        }
        EXPECT_EQ(Name(r.Status), std::string("Granted"));
        EXPECT_EQ(have, reply);
    }
}
