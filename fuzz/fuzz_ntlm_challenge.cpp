// Fuzz target: the NTLM CHALLENGE decoder and the login session's answer to
// arbitrary CHALLENGE bytes. Beside the sanitizers (no read outside the
// message) it checks what the login relies on: a decoded challenge keeps
// only bytes of the message, its target info ends with MsvAvEOL, decoding
// is deterministic; the session answers with one header value ("NTLM " and
// base64, no control byte) holding an AUTHENTICATE whose fields lie inside
// it and whose NT response carries the proxy's target info, exactly when the
// challenge can be answered, and fails with a reason and no value otherwise;
// the same bytes given as token68 text never break it either.
//
// The input: the CHALLENGE message's bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "protocol/f_HttpCodec.h"
#include "protocol/f_Ntlm.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

std::uint32_t Le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

TNtlmSources FixedSources() {
    return TNtlmSources{[] { return std::uint64_t{0x01d0000000000000ull}; },
                        [](std::span<std::uint8_t> out) {
                            for (auto& b : out) b = 0x5a;
                            return true;
                        }};
}

bool OneLineOfBase64(std::string_view value) {
    if (value.substr(0, 5) != "NTLM ") return false;
    for (char c : value.substr(5)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);

    const TNtlmChallengeDecode decoded = DecodeNtlmChallenge(message);
    Check(NtlmChallengeErrorName(decoded.Error) != nullptr, "an error without a name");
    const TNtlmChallengeDecode again = DecodeNtlmChallenge(message);
    Check(again.Error == decoded.Error && again.Challenge.TargetInfo == decoded.Challenge.TargetInfo &&
              again.Challenge.TargetName == decoded.Challenge.TargetName,
          "the same bytes decode differently");
    const TNtlmChallenge& c = decoded.Challenge;
    if (decoded.Error == TNtlmChallengeError::Ok) {
        Check(size >= 32 && size <= kMaxNtlmChallengeBytes, "a message outside the size bounds was read");
        Check(c.TargetName.empty() || message.find(c.TargetName) != std::string_view::npos,
              "a target name that is not in the message");
        if (!c.TargetInfo.empty()) {
            Check(message.find(c.TargetInfo) != std::string_view::npos, "target info that is not in the message");
            Check(c.TargetInfo.size() >= 4 && c.TargetInfo.substr(c.TargetInfo.size() - 4) == std::string(4, '\0'),
                  "target info that does not end with MsvAvEOL");
        } else {
            Check(!c.Timestamp.has_value(), "a time stamp without target info");
        }
    } else {
        Check(c.TargetName.empty() && c.TargetInfo.empty() && !c.Timestamp, "a failed decode keeps fields");
    }

    // The session's answer to the message as the proxy's token.
    const auto deadline = std::chrono::steady_clock::now();
    const auto session = MakeNtlmSession(TLoginIdentity{"CORP\\user", "pass\xC3\xA9word", "proxy"}, FixedSources());
    const TLoginStep first = session->Next("", deadline);
    Check(first.Kind == TLoginStep::TKind::Send && OneLineOfBase64(first.Value), "no NEGOTIATE");
    const TSecretText token = Base64Encode(message);
    const TLoginStep step = session->Next(token, deadline);
    // A challenge without target info is answered too, with an AV list of
    // MsvAvEOL alone in the blob.
    const bool answerable = decoded.Error == TNtlmChallengeError::Ok && (c.Flags & kNtlmFlagUnicode) != 0;
    const std::string sentInfo = c.TargetInfo.empty() ? std::string(4, '\0') : c.TargetInfo;
    if (!answerable) {
        Check(step.Kind == TLoginStep::TKind::Failed && step.Value.empty() && !step.Reason.empty(),
              "a challenge that cannot be answered was answered");
    } else {
        Check(step.Kind == TLoginStep::TKind::Send && OneLineOfBase64(step.Value), "an answerable challenge failed");
        const std::optional<std::string> bytes = Base64Decode(std::string_view(step.Value).substr(5), 1 << 20);
        Check(bytes.has_value() && bytes->size() >= 64, "the AUTHENTICATE is not base64");
        const std::string_view m = *bytes;
        Check(m.substr(0, 8) == std::string_view("NTLMSSP\0", 8) && Le(m, 8, 4) == 3, "not an AUTHENTICATE");
        for (std::size_t at = 12; at < 60; at += 8) {
            const std::uint32_t length = Le(m, at, 2), offset = Le(m, at + 4, 4);
            Check(offset >= 64 && offset <= m.size() && length <= m.size() - offset, "a field outside the message");
        }
        const std::uint32_t ntLength = Le(m, 20, 2);
        Check(ntLength == 16 + 28 + sentInfo.size() + 4, "the NT response does not carry the target info");
        Check(m.substr(Le(m, 24, 4) + 16 + 28, sentInfo.size()) == sentInfo, "the target info changed");
        const std::uint32_t lmLength = Le(m, 12, 2);
        Check(lmLength == 24, "an LM response of another length");
    }
    const TLoginStep later = session->Next(token, deadline);
    Check(later.Kind == TLoginStep::TKind::Failed && later.Value.empty(), "a third round was answered");

    // The bytes as token68 text: base64 or not, the session never breaks.
    const auto raw = MakeNtlmSession(TLoginIdentity{"user@corp", "pw", ""}, FixedSources());
    (void)raw->Next("", deadline);
    const TLoginStep rawStep = raw->Next(message, deadline);
    Check(rawStep.Kind == TLoginStep::TKind::Failed ? rawStep.Value.empty() && !rawStep.Reason.empty()
                                                    : OneLineOfBase64(rawStep.Value),
          "a text token gave a broken step");

    // The decoder gives back what the encoder made.
    const std::optional<std::string> back = Base64Decode(token, size);
    Check(back.has_value() && *back == message, "base64 does not give the bytes back");
    if (size > 0) Check(!Base64Decode(token, size - 1).has_value(), "the decoder's cap let more through");
    return 0;
}
