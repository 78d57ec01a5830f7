// Fuzz target: the SOCKS 5 reply parsers (method choice, RFC 1929 login reply,
// CONNECT reply) and the IP literal parsers that choose the CONNECT address
// type. The first byte of the input picks the parser, the rest is the bytes
// received so far (or the host text).
//
// Reply parsers are checked against the contract the transport reads by:
// every piece of the input (a reply arriving a byte at a time) asks for more
// than it has until the reply is decided, the verdict then stays, a grant
// never needs bytes it did not ask for, and nothing the proxy refused grants.
// The literal parsers are compared with the C library's inet_pton.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_Socks.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

std::uint8_t At(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Feeds `bytes` to `parse` a byte at a time and checks the reading contract.
template <typename Parse>
void CheckPieces(std::string_view bytes, Parse parse) {
    const std::size_t longest = std::min<std::size_t>(bytes.size(), 4 + 1 + 255 + 2 + 8);
    bool decided = false;
    TSocksReply verdict;
    std::size_t largestAsk = 0;
    for (std::size_t have = 0; have <= longest; ++have) {
        const TSocksReply reply = parse(bytes.substr(0, have));
        if (reply.Status == TSocksStatus::NeedMore) {
            Check(!decided, "a decided reply asks for more again");
            Check(reply.Length > have, "asks for no more than it has");
            Check(reply.Length <= 4 + 1 + 255 + 2, "asks for more than any reply holds");
            largestAsk = std::max(largestAsk, reply.Length);
            continue;
        }
        if (!decided) {
            decided = true;
            verdict = reply;
        }
        Check(reply.Status == verdict.Status, "the verdict changed with more bytes");
        if (reply.Status == TSocksStatus::Granted) {
            Check(reply.Length == verdict.Length, "the grant's length changed with more bytes");
            Check(reply.Length <= have, "granted a reply longer than the bytes");
            Check(reply.Length >= largestAsk, "asked for bytes past the end of the reply");
        }
    }
}

void CheckMethodReply(std::string_view bytes, bool offeredLogin) {
    CheckPieces(bytes, [&](std::string_view b) { return Socks5ParseMethodReply(b, offeredLogin); });
    const TSocksReply reply = Socks5ParseMethodReply(bytes, offeredLogin);
    if (reply.Status == TSocksStatus::Granted) {
        Check(At(bytes, 0) == 0x05, "method choice granted without version 5");
        Check(reply.Code == At(bytes, 1), "granted method is not the one chosen");
        Check(reply.Code == kSocks5NoAuth || (offeredLogin && reply.Code == kSocks5UserPass),
              "granted a method that was not offered");
    }
}

void CheckLoginReply(std::string_view bytes) {
    CheckPieces(bytes, Socks5ParseLoginReply);
    const TSocksReply reply = Socks5ParseLoginReply(bytes);
    if (reply.Status == TSocksStatus::Granted) {
        Check(At(bytes, 0) == 0x01 && At(bytes, 1) == 0x00, "login granted without version 1 and status 0");
    }
}

void CheckConnectReply(std::string_view bytes) {
    CheckPieces(bytes, Socks5ParseConnectReply);
    const TSocksReply reply = Socks5ParseConnectReply(bytes);
    if (reply.Status == TSocksStatus::Granted) {
        Check(At(bytes, 0) == 0x05 && At(bytes, 1) == 0x00, "connect granted without version 5 and code 0");
        std::size_t expected = 0;
        switch (At(bytes, 3)) {
            case 0x01: expected = 10; break;
            case 0x03: expected = 7 + At(bytes, 4); break;
            case 0x04: expected = 22; break;
            default: Check(false, "connect granted with an unknown address type");
        }
        Check(reply.Length == expected, "connect reply length does not follow its address type");
    }
}

void CheckIPv4(std::string_view text) {
    const std::string zeroTerminated(text);
    unsigned char expected[4];
    const bool libc = std::strlen(zeroTerminated.c_str()) == text.size() &&
                      ::inet_pton(AF_INET, zeroTerminated.c_str(), expected) == 1;
    const auto ours = ParseIPv4Literal(text);
    Check(ours.has_value() == libc, "IPv4 literal accepted differently from inet_pton");
    if (ours) {
        Check(std::memcmp(ours->data(), expected, 4) == 0, "IPv4 literal read differently from inet_pton");
        const std::string back = std::to_string((*ours)[0]) + "." + std::to_string((*ours)[1]) + "." +
                                 std::to_string((*ours)[2]) + "." + std::to_string((*ours)[3]);
        Check(back == text, "a strict IPv4 literal does not read back as its text");
    }
}

void CheckIPv6(std::string_view text) {
    const std::string zeroTerminated(text);
    unsigned char expected[16];
    const bool libc = std::strlen(zeroTerminated.c_str()) == text.size() &&
                      ::inet_pton(AF_INET6, zeroTerminated.c_str(), expected) == 1;
    const auto ours = ParseIPv6Literal(text);
    Check(ours.has_value() == libc, "IPv6 literal accepted differently from inet_pton");
    if (ours) Check(std::memcmp(ours->data(), expected, 16) == 0, "IPv6 literal read differently from inet_pton");

    // The CONNECT request takes the literal's type, or the name as it is.
    const auto request = Socks5ConnectRequest(text, 1080);
    if (!request) {
        Check(!ours && !ParseIPv4Literal(text) && (text.empty() || text.size() > 255), "a valid host was refused");
        return;
    }
    Check(request->size() >= 7 && request->compare(0, 3, std::string("\x05\x01\x00", 3)) == 0, "bad request head");
    const std::uint8_t atyp = static_cast<std::uint8_t>((*request)[3]);
    if (atyp == 0x03) {
        Check(static_cast<std::uint8_t>((*request)[4]) == text.size() && request->size() == 7 + text.size() &&
                  request->compare(5, text.size(), zeroTerminated) == 0,
              "name request does not carry the name");
    } else {
        Check(atyp == (ours ? 0x04 : 0x01), "literal request of the wrong address type");
        Check(request->size() == (atyp == 0x04 ? 22u : 10u), "literal request of the wrong length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: CheckMethodReply(rest, false); break;
        case 1: CheckMethodReply(rest, true); break;
        case 2: CheckLoginReply(rest); break;
        case 3: CheckConnectReply(rest); break;
        case 4: CheckIPv4(rest); break;
        case 5: CheckIPv6(rest); break;
    }
    return 0;
}
