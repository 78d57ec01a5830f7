// Fuzz target: the SOCKS 4, SOCKS 5 (with and without login) and HEAD
// sequences (protocol/f_Handshake.h) over a stream that takes every write and
// answers with the input's bytes, then the end of the stream. The first byte
// of the input picks the sequence, the rest is what the peer sends.
//
// Checked: each read asks for at least one byte; the verdict (cause, detail,
// the outcome's status) is the same whether the peer's bytes come in one
// piece or a byte at a time; a sequence ends only with the causes it may
// give; a SOCKS handshake that succeeds has read no byte past its replies;
// a login the proxy asked for is overwritten by the end; a HEAD exchange
// reads no more than a reply head may hold (and one read more).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_Handshake.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_Socks.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

class FeedStream final : public IProbeStream {
public:
    FeedStream(std::string_view peer, std::size_t piece) : peer_(peer), piece_(piece) {}

    void EnterPhase(TProbePhase) override {}
    void WriteAll(std::string_view) override {}
    std::size_t ReadSome(char* data, std::size_t size, std::string_view what) override {
        Check(size > 0, "a read of no bytes");
        if (offset_ == peer_.size()) throw ClosedEarlyFailure(what);
        std::size_t count = std::min(size, peer_.size() - offset_);
        if (piece_ != 0) count = std::min(count, piece_);
        std::memcpy(data, peer_.data() + offset_, count);
        offset_ += count;
        return count;
    }
    std::size_t Consumed() const { return offset_; }

private:
    std::string_view peer_;
    std::size_t piece_;  // 0: as much as each read asks for
    std::size_t offset_ = 0;
};

struct Verdict {
    bool ok = false;
    TProbeCause cause = TProbeCause::Ok;
    std::string detail;
    std::string osError;
    int status = 0;
    std::size_t consumed = 0;
    bool loginWiped = true;
};

Verdict Run(std::uint8_t which, std::string_view peer, std::size_t piece) {
    const std::string socks4 = *Socks4ConnectRequest({127, 0, 0, 1}, 80, "user");
    const std::string socks5 = *Socks5ConnectRequest("origin.test", 80);
    FeedStream stream(peer, piece);
    Verdict v;
    std::optional<TProbeFailure> failure;
    TProbeOutcome outcome;
    TSecretText login = *Socks5LoginRequest("user", "password");
    switch (which % 5) {
        case 0: failure = RunSocks4Handshake(stream, socks4); break;
        case 1: failure = RunSocks5Handshake(stream, nullptr, socks5); break;
        case 2:
            failure = RunSocks5Handshake(stream, &login, socks5);
            // Asked for when the method reply chose it (its second byte is 2).
            if (peer.size() >= 2 && peer[0] == 5 && peer[1] == 2) v.loginWiped = login.empty();
            break;
        case 3: failure = RunHeadExchange(stream, "HEAD / HTTP/1.1\r\n\r\n", false, outcome); break;
        default: failure = RunHeadExchange(stream, "HEAD http://o/ HTTP/1.1\r\n\r\n", true, outcome); break;
    }
    v.ok = !failure;
    if (failure) {
        v.cause = failure->Cause;
        v.detail = failure->Detail;
        v.osError = failure->OsError;
    } else if (which % 5 >= 3) {
        v.cause = outcome.Cause;
        v.status = outcome.Status;
    }
    v.consumed = stream.Consumed();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t which = data[0];
    const std::string_view peer(reinterpret_cast<const char*>(data + 1), size - 1);
    const Verdict whole = Run(which, peer, 0);
    const Verdict bytes = Run(which, peer, 1);
    Check(whole.ok == bytes.ok && whole.cause == bytes.cause && whole.detail == bytes.detail &&
              whole.osError == bytes.osError && whole.status == bytes.status,
          "the verdict depends on how the reply is split");
    Check(whole.loginWiped && bytes.loginWiped, "a login the proxy asked for is left in place");
    if (which % 5 < 3) {
        Check(whole.cause == TProbeCause::Ok || whole.cause == TProbeCause::BadReply ||
                  whole.cause == TProbeCause::ProxyRejected || whole.cause == TProbeCause::ProxyAuthFailed ||
                  whole.cause == TProbeCause::ProxyAuthUnsupported || whole.cause == TProbeCause::ConnectionClosed ||
                  whole.cause == TProbeCause::ProxyProtocolMismatch,
              "a SOCKS handshake ends with a cause it may not give");
        Check(whole.consumed == bytes.consumed, "a SOCKS handshake reads past its replies");
        if (whole.ok) Check(whole.cause == TProbeCause::Ok, "a granted handshake with a cause");
    } else {
        Check(whole.consumed <= kMaxReplyHead + 4096, "the HEAD exchange reads past the longest head");
        if (whole.ok) {
            Check(whole.cause == TProbeCause::Ok || whole.cause == TProbeCause::HttpStatus ||
                      (which % 5 == 4 && (whole.cause == TProbeCause::ProxyAuthFailed ||
                                          whole.cause == TProbeCause::ProxyDenied ||
                                          whole.cause == TProbeCause::ProxyUpstreamFailed)),
                  "a whole reply head with a cause it may not give");
            Check(whole.cause != TProbeCause::Ok || (whole.status >= 200 && whole.status <= 299),
                  "a success that is no 2xx");
        } else {
            Check(whole.cause == TProbeCause::BadReply || whole.cause == TProbeCause::ConnectionClosed ||
                      (which % 5 == 4 && whole.cause == TProbeCause::ProxyProtocolMismatch),
                  "the HEAD exchange ends with a cause it may not give");
        }
    }
    return 0;
}
