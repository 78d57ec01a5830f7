// Fuzz target: the SOCKS 4 reply parser. The input is the bytes received so
// far. Beside the sanitizers it checks the contract the transport reads by:
// every piece of the input (a reply arriving a byte at a time) asks for more
// than it has until the reply is decided, the verdict then stays, a grant
// never asks for bytes past the reply, and only CD 0x5A grants.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_Socks.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t longest = std::min<std::size_t>(size, 64);

    bool decided = false;
    TSocksReply verdict;
    for (std::size_t have = 0; have <= longest; ++have) {
        const TSocksReply reply = Socks4ParseReply(bytes.substr(0, have));
        if (reply.Status == TSocksStatus::NeedMore) {
            Check(!decided, "a decided reply asks for more again");
            Check(reply.Length > have && reply.Length == kSocks4ReplyLength, "asks for the wrong length");
            continue;
        }
        if (!decided) {
            decided = true;
            verdict = reply;
        }
        Check(reply.Status == verdict.Status, "the verdict changed with more bytes");
        if (reply.Status == TSocksStatus::Granted) {
            Check(reply.Length == kSocks4ReplyLength && have >= kSocks4ReplyLength, "grant of the wrong length");
            Check(data[1] == 0x5A && (data[0] == 0x00 || data[0] == 0x04), "granted without VN 0/4 and CD 0x5A");
        }
        if (reply.Status == TSocksStatus::Refused) Check(have >= kSocks4ReplyLength, "refused before CD arrived");
    }
    return 0;
}
