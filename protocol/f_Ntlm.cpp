/*
 * Answers a proxy's NTLM login in two messages: a fixed opening one, then one computed from the
 * proxy's challenge. The session splits and converts the configured name and derives the key once,
 * when it is built, and keeps any error until the first round reports it. In the second round the
 * token goes through base64 decoding, challenge decoding and the v2 response computation, and ends
 * as a 64-byte header with its payloads behind it. The byte helpers do no bounds checks of their
 * own, so the decoder checks sizes before it reads. Text goes from UTF-8 to UTF-16LE before it is
 * hashed or sent.
 */
#include "protocol/f_Ntlm.h"

#include <initializer_list>
#include <utility>

#include "protocol/f_HttpCodec.h"

namespace upcheck {

namespace {

// The length is given explicitly because the zero byte belongs to the signature; a view made from
// the bare literal would stop after seven characters and every later field would shift by one.
constexpr std::string_view kSignature("NTLMSSP\0", 8);

// AV pair ids (MS-NLMP 2.2.2.1) that the decoder looks at.
constexpr std::uint16_t kAvEol = 0;
// The pair's value is eight bytes; when it is present it replaces the local clock and turns the LM
// response into zeros.
constexpr std::uint16_t kAvTimestamp = 7;

// Header sizes: the CHALLENGE up to its server challenge, up to its target
// info fields; the AUTHENTICATE without a version or MIC.
constexpr std::size_t kChallengeMinimum = 32;
// The target info buffer is the eight bytes at 40..47, so a message must have at least 48 bytes
// before that buffer may be read.
constexpr std::size_t kChallengeWithTargetInfo = 48;
// The sum of what BuildNtlmAuthenticate writes before the payload: 8 signature + 4 type + 6
// buffers of 8 + 4 flags = 64. Payload offsets start from this number, so a field added to the
// header must change it too.
constexpr std::size_t kAuthenticateHeader = 64;

// Little-endian read without a bounds check: the caller guarantees that at + 1 lies inside
// `bytes`. Bytes 34 12 give 0x1234.
std::uint16_t Load16(std::string_view bytes, std::size_t at) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended where char
    // is signed, which would set all the high bits of the result.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t Load32(std::string_view bytes, std::size_t at) {
    // The upper half is widened to 32 unsigned bits before the shift; as a promoted int, a half of
    // 0x8000 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(Load16(bytes, at)) | static_cast<std::uint32_t>(Load16(bytes, at + 2)) << 16;
}

// A template so that the same writers serve a plain std::string (the negotiate message) and a
// TSecretText (names, blob, answer). Low byte first, whatever the machine's own byte order.
template <class TText>
void Append16(TText& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
template <class TText>
void Append32(TText& out, std::uint32_t v) {
    Append16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    Append16(out, static_cast<std::uint16_t>(v >> 16));
}
template <class TText>
void Append64(TText& out, std::uint64_t v) {
    Append32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    Append32(out, static_cast<std::uint32_t>(v >> 32));
}

// A view into the caller's array, not a copy; it is valid only while that array lives.
std::string_view BytesOf(const std::array<std::uint8_t, 8>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The payload a security buffer (length, max length, offset) at `at` names,
// or false when it reaches past the end of `message`. The sum is never
// formed: offset and length are each checked against what is left.
bool Payload(std::string_view message, std::size_t at, std::string_view& out) {
    // The caller makes sure that the eight bytes from `at` are inside the message. The maximum
    // length at `at` + 2 is not looked at.
    const std::size_t length = Load16(message, at);
    const std::size_t offset = Load32(message, at + 4);
    // An empty field is accepted whatever its offset says, since nothing is read through it.
    if (length == 0) {
        out = {};
        return true;
    }
    // The order matters: the subtraction cannot wrap once the offset is known to be within the
    // message. With 48 bytes, offset 40 and length 20, only 8 bytes are left and the field is
    // refused.
    if (offset > message.size() || length > message.size() - offset) return false;
    out = message.substr(offset, length);
    return true;
}

// Walks the AV pairs to MsvAvEOL; `kept` is the list up to and including it.
TNtlmChallengeError ReadAvPairs(std::string_view info, std::string_view& kept, std::optional<std::uint64_t>& timestamp) {
    std::size_t pos = 0;
    for (;;) {
        // `pos` never passes info.size(), so the subtraction cannot wrap. A list that stops
        // exactly between pairs lacks its end marker; one with 1 to 3 bytes left has a cut pair
        // header. Each turn consumes at least 4 bytes, so the loop ends.
        if (info.size() - pos < 4) return pos == info.size() ? TNtlmChallengeError::AvEolMissing
                                                             : TNtlmChallengeError::AvPairOutside;
        const std::uint16_t id = Load16(info, pos);
        const std::size_t length = Load16(info, pos + 2);
        pos += 4;
        if (length > info.size() - pos) return TNtlmChallengeError::AvPairOutside;
        if (id == kAvEol) {
            if (length != 0) return TNtlmChallengeError::AvEolNotEmpty;
            // `pos` is already behind the marker's four header bytes, so the marker stays in the
            // list and whatever follows it is dropped.
            kept = info.substr(0, pos);
            return TNtlmChallengeError::Ok;
        }
        if (id == kAvTimestamp) {
            if (length != 8) return TNtlmChallengeError::BadTimestamp;
            // The first timestamp counts; a later one must still be 8 bytes long but does not
            // replace it. The value may be set even when a later pair makes the walk fail, so the
            // caller has to discard it then.
            if (!timestamp) {
                timestamp = static_cast<std::uint64_t>(Load32(info, pos)) |
                            static_cast<std::uint64_t>(Load32(info, pos + 4)) << 32;
            }
        }
        pos += length;
    }
}

// --- UTF-8 ------------------------------------------------------------------

// The upper case of a code point, for the scripts whose case Windows user
// names commonly use; others are kept.
char32_t Upper(char32_t c) {
    // These ranges map by a fixed distance: "a" 0x61 becomes 0x41, Cyrillic 0x430 becomes 0x410
    // and 0x450 becomes 0x400. The result feeds the NTLMv2 key, so a letter mapped differently
    // from the server's side gives another key and a refused login.
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;              // Latin-1 à..þ (not ÷)
    if (c == 0xFF) return 0x178;                                              // ÿ
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;             // Greek α..ω (final ς kept)
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                            // Cyrillic а..я
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;                            // Cyrillic ѐ..џ
    return c;
}

// The next code point of well-formed UTF-8 at `pos`, or false.
bool NextCodePoint(std::string_view text, std::size_t& pos, char32_t& out) {
    // `pos` must be below text.size(). On failure both `pos` and `out` stay as they were.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t count;
    char32_t value;
    char32_t least;
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // `count` is the number of continuation bytes to follow, `value` starts with the lead
        // byte's payload bits, and `least` is the smallest code point that needs this length.
        count = 1; value = lead & 0x1F; least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2; value = lead & 0x0F; least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3; value = lead & 0x07; least = 0x10000;
    } else {
        return false;  // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    // Checked before the loop, so that a sequence cut off by the end of the text is refused
    // instead of read past it.
    if (text.size() - pos - 1 < count) return false;
    for (std::size_t i = 1; i <= count; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = value << 6 | (next & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 is an overlong zero (below
    // 0x800), F4 90 80 80 is 0x110000, and ED A0 80 is the surrogate 0xD800.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    pos += count + 1;
    out = value;
    return true;
}

// One TMd5Digest from a HMAC-MD5 over parts.
TMd5Digest Hmac(std::string_view key, std::initializer_list<std::string_view> parts) {
    // The parts are hashed as one run of bytes, which saves joining them in a buffer first; where
    // one part ends and the next begins does not affect the digest.
    THmacMd5 mac(key);
    for (std::string_view part : parts) mac.Update(part);
    return mac.Final();
}

// UTF-16 lengths are even, so a name can in effect have 65534 bytes, or 32767 code units.
constexpr std::size_t kMaxField = 0xFFFF;  // the bytes a message field's 16-bit length can count

// --- the session --------------------------------------------------------------

// The base64 of a CHALLENGE of kMaxNtlmChallengeBytes, padded.
constexpr std::size_t kMaxChallengeToken = (kMaxNtlmChallengeBytes + 2) / 3 * 4;

// One login attempt: the state is the round counter and the credentials, and a session cannot be
// started again. The identity's views are read in the constructor alone; what stays is the UTF-16
// names and the derived key, not the password itself.
class TNtlmSession final : public ILoginSession {
public:
    TNtlmSession(const TLoginIdentity& identity, TNtlmSources sources) : FSources(std::move(sources)) {
        if (identity.User.empty()) {
            // A constructor has no result to return, so the error is stored in FSetup and First or
            // Answer turns it into a Failed step.
            FSetup = TNtlmAnswerError::NoUser;
            return;
        }
        FSetup = MakeNtlmCredentials(identity.User, identity.Password, FCredentials);
    }

    TAuthScheme Scheme() const override { return TAuthScheme::Ntlm; }

    // The call count decides the step: 0 opens, 1 answers, anything later fails, so a proxy that
    // keeps sending challenges cannot keep the login going. The deadline is not used and TimedOut
    // is never returned. The token of the opening call is ignored.
    TLoginStep Next(std::string_view challengeToken68, std::chrono::steady_clock::time_point) override {
        const unsigned round = FRound++;
        if (round == 0) return First();
        if (round == 1) return Answer(challengeToken68);
        return Fail("the proxy refused the NTLM login (it asked again after the answer)");
    }

private:
    static TLoginStep Fail(std::string reason) {
        TLoginStep step;
        step.Kind = TLoginStep::TKind::Failed;
        step.Reason = std::move(reason);
        return step;
    }

    // Called only when FSetup is not Ok. The reasons name the kind of problem but not the user
    // name or password, so they can go into a report.
    TLoginStep SetupFailure() const {
        switch (FSetup) {
            case TNtlmAnswerError::NoUser:
                return Fail("NTLM needs a user name and password (no logged-on user's credentials here)");
            case TNtlmAnswerError::UserNotUtf8: return Fail("the user name is not UTF-8 text (NTLM: user_not_utf8)");
            case TNtlmAnswerError::PasswordNotUtf8:
                return Fail("the password is not UTF-8 text (NTLM: password_not_utf8)");
            case TNtlmAnswerError::NameTooLong: return Fail("the user name is too long for NTLM (name_too_long)");
            default: break;
        }
        return Fail(std::string("NTLM: ") + NtlmAnswerErrorName(FSetup));
    }

    TLoginStep First() {
        if (FSetup != TNtlmAnswerError::Ok) return SetupFailure();
        TLoginStep step;
        step.Kind = TLoginStep::TKind::Send;
        // The HTTP scheme word and the base64 form together are the whole header value; the binary
        // message itself has zero bytes and could not stand in a header.
        step.Value.append("NTLM ").append(Base64Encode(MakeNtlmNegotiateMessage()));
        return step;
    }

    TLoginStep Answer(std::string_view token) {
        if (FSetup != TNtlmAnswerError::Ok) return SetupFailure();
        if (token.empty()) return Fail("the proxy's 407 carries no NTLM challenge");
        const std::optional<std::string> bytes = Base64Decode(token, kMaxNtlmChallengeBytes);
        if (!bytes) {
            // Base64Decode returns nullopt both for bad text and for too much of it, so the
            // token's length picks the wording. The limit rounds up to whole groups of three
            // bytes: for 4 bytes it would be (4 + 2) / 3 * 4 = 8 characters.
            return Fail(token.size() > kMaxChallengeToken ? "the proxy's NTLM challenge is too long (too_long)"
                                                          : "the proxy's NTLM challenge is not base64");
        }
        const TNtlmChallengeDecode decoded = DecodeNtlmChallenge(*bytes);
        if (decoded.Error != TNtlmChallengeError::Ok) {
            return Fail(std::string("the proxy's NTLM challenge is malformed (") +
                        NtlmChallengeErrorName(decoded.Error) + ")");
        }
        std::array<std::uint8_t, 8> clientChallenge{};
        // A missing source counts as a failed one: the login stops rather than going on with the
        // all-zero initial value, which would make the client challenge predictable.
        if (!FSources.Random || !FSources.Random(std::span<std::uint8_t>(clientChallenge))) {
            return Fail("no random bytes for the NTLM client challenge");
        }
        // The clock is asked only when the challenge has no timestamp; otherwise the 0 passed here
        // is not used, because the builder takes the proxy's time. Without a clock source the time
        // is 0.
        const std::uint64_t now = decoded.Challenge.Timestamp || !FSources.Now ? 0 : FSources.Now();
        TNtlmAuthenticate answer = BuildNtlmAuthenticate(decoded.Challenge, FCredentials, clientChallenge, now);
        // Wiped before the error check, so that both the failing and the succeeding path leave no
        // copy in this array.
        SecureWipe(clientChallenge.data(), clientChallenge.size());
        if (answer.Error != TNtlmAnswerError::Ok) {
            return Fail(answer.Error == TNtlmAnswerError::NotUnicode
                            ? "the proxy's NTLM challenge does not take Unicode names (not_unicode)"
                            : std::string("NTLM: ") + NtlmAnswerErrorName(answer.Error));
        }
        TLoginStep step;
        step.Kind = TLoginStep::TKind::Send;
        step.Value.append("NTLM ").append(Base64Encode(answer.Message));
        return step;
    }

    TNtlmSources FSources;
    TNtlmCredentials FCredentials;
    TNtlmAnswerError FSetup = TNtlmAnswerError::Ok;
    unsigned FRound = 0;
};

}  // namespace

// Depends on no configuration: 8 signature + 4 type + 4 flags + 16 zero bytes make 32 bytes, so
// neither user nor domain is disclosed in the opening round.
std::string MakeNtlmNegotiateMessage() {
    std::string out(kSignature);
    Append32(out, 1);
    Append32(out, kNtlmNegotiateFlags);
    out.append(16, '\0');  // DomainNameFields, WorkstationFields: empty
    return out;
}

// The names are string literals, so the pointer stays valid. The return after the switch serves a
// value outside the enumerators.
const char* NtlmChallengeErrorName(TNtlmChallengeError error) {
    switch (error) {
        case TNtlmChallengeError::Ok: return "ok";
        case TNtlmChallengeError::TooShort: return "too_short";
        case TNtlmChallengeError::TooLong: return "too_long";
        case TNtlmChallengeError::BadSignature: return "bad_signature";
        case TNtlmChallengeError::WrongType: return "wrong_type";
        case TNtlmChallengeError::TargetInfoMissing: return "target_info_missing";
        case TNtlmChallengeError::TargetInfoOutside: return "target_info_outside";
        case TNtlmChallengeError::AvPairOutside: return "av_pair_outside";
        case TNtlmChallengeError::AvEolMissing: return "av_eol_missing";
        case TNtlmChallengeError::AvEolNotEmpty: return "av_eol_not_empty";
        case TNtlmChallengeError::BadTimestamp: return "bad_timestamp";
    }
    return "too_short";
}

// Takes untrusted bytes: the size is checked first, then signature and type, and only then are
// fields read. On success the strings in the result are copies, so the message need not outlive
// it.
TNtlmChallengeDecode DecodeNtlmChallenge(std::string_view message) {
    TNtlmChallengeDecode out;
    // Resets the challenge along with setting the error, so that no half-read flags, name or
    // timestamp reach a caller that fails to look at the error.
    auto fail = [&out](TNtlmChallengeError error) {
        out.Error = error;
        out.Challenge = TNtlmChallenge{};
        return out;
    };
    if (message.size() > kMaxNtlmChallengeBytes) return fail(TNtlmChallengeError::TooLong);
    // From here on, reads up to byte 31 are in bounds: type at 8, name buffer at 12, flags at 20,
    // server challenge at 24..31.
    if (message.size() < kChallengeMinimum) return fail(TNtlmChallengeError::TooShort);
    if (message.substr(0, kSignature.size()) != kSignature) return fail(TNtlmChallengeError::BadSignature);
    if (Load32(message, 8) != 2) return fail(TNtlmChallengeError::WrongType);

    TNtlmChallenge& challenge = out.Challenge;
    challenge.Flags = Load32(message, 20);
    for (std::size_t i = 0; i < 8; ++i) challenge.ServerChallenge[i] = static_cast<std::uint8_t>(message[24 + i]);
    // The target name is the proxy's domain, for a report; the answer never
    // uses it (its domain is the configured user's). A name field that
    // points outside the message (squid's ntlm_fake_auth sends one) is kept
    // as unreadable instead of refusing the whole challenge.
    std::string_view targetName;
    if (Payload(message, 12, targetName)) {
        challenge.TargetName.assign(targetName);
    } else {
        challenge.TargetNameUnreadable = true;
    }

    // The target info fields count only when the flags announce them; a
    // challenge without the flag may stop before them or hold other bytes
    // there.
    if ((challenge.Flags & kNtlmFlagTargetInfo) == 0) {
        // none
    } else if (message.size() < kChallengeWithTargetInfo) {
        return fail(TNtlmChallengeError::TargetInfoMissing);
    } else {
        std::string_view info;
        // Outside bounds is fatal here, unlike for the target name, because these bytes are copied
        // into the answer and covered by its proof.
        if (!Payload(message, 40, info)) return fail(TNtlmChallengeError::TargetInfoOutside);
        // An announced but empty list is accepted and leaves TargetInfo empty; the builder then
        // puts its own end marker in the blob.
        if (!info.empty()) {
            std::string_view kept;
            const TNtlmChallengeError avError = ReadAvPairs(info, kept, challenge.Timestamp);
            if (avError != TNtlmChallengeError::Ok) return fail(avError);
            challenge.TargetInfo.assign(kept);
        }
    }
    out.Error = TNtlmChallengeError::Ok;
    return out;
}

// Splits at the first backslash: "CORP\a\b" gives domain "CORP" and user "a\b", and "CORP\" gives
// an empty user, which MakeNtlmCredentials refuses. The results are views into `configured`.
TNtlmUserName SplitNtlmUserName(std::string_view configured) {
    const std::size_t backslash = configured.find('\\');
    if (backslash != std::string_view::npos) {
        return TNtlmUserName{configured.substr(backslash + 1), configured.substr(0, backslash)};
    }
    return TNtlmUserName{configured, {}};  // "user" and the UPN "user@domain" alike
}

// Appends to `out`, which lets NtlmOwfV2 join user and domain in one buffer. On bad UTF-8 the
// whole of `out` is wiped, including what it held before the call.
bool Utf8ToUtf16Le(std::string_view utf8, TSecretText& out, bool upper) {
    // Two bytes for each input byte is an upper bound: UTF-8 of 1, 2 or 3 bytes becomes one 2-byte
    // unit, and of 4 bytes becomes two units.
    out.reserve(out.size() + utf8.size() * 2);
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c;
        if (!NextCodePoint(utf8, pos, c)) {
            out.Wipe();
            return false;
        }
        if (upper) c = Upper(c);
        if (c >= 0x10000) {
            // A surrogate pair: 0x1F600 less 0x10000 is 0xF600; its top bits 0x3D give 0xD83D and
            // its low ten bits 0x200 give 0xDE00, the high half written first.
            c -= 0x10000;
            Append16(out, static_cast<std::uint16_t>(0xD800 | (c >> 10)));
            Append16(out, static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            Append16(out, static_cast<std::uint16_t>(c));
        }
    }
    return true;
}

// The key for every v2 computation: the MD4 of the UTF-16 password is the HMAC key over user and
// domain. Nullopt means that one of the three texts is not UTF-8, without saying which.
std::optional<TMd5Digest> NtlmOwfV2(std::string_view password, std::string_view user, std::string_view domain) {
    TSecretText passwordUtf16;
    if (!Utf8ToUtf16Le(password, passwordUtf16)) return std::nullopt;
    TSecretText name;
    // Only the user is put in upper case; the domain is hashed as configured. Changing the case of
    // either would change the key.
    if (!Utf8ToUtf16Le(user, name, true) || !Utf8ToUtf16Le(domain, name)) return std::nullopt;
    const TMd4Digest ntHash = Md4(passwordUtf16);
    return Hmac(ntHash.View(), {name});
}

// Works on given values alone, with no clock or random source, so equal inputs give equal output.
// `targetInfo` is expected to bring its own end marker; nothing here adds one.
TNtlmV2Response ComputeNtlmV2Response(const TMd5Digest& ntowfV2, const std::array<std::uint8_t, 8>& serverChallenge,
                                      const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t timestamp,
                                      std::string_view targetInfo, bool zeroLm) {
    TNtlmV2Response out;
    TSecretText temp;
    // 8 fixed bytes + 8 time + 8 client challenge + 4 zeros = 28, then the list and 4 closing
    // zeros.
    temp.reserve(28 + targetInfo.size() + 4);
    temp.append(std::string_view("\x01\x01\0\0\0\0\0\0", 8));
    Append64(temp, timestamp);
    temp.append(BytesOf(clientChallenge));
    temp.append(4, '\0');
    temp.append(targetInfo);
    temp.append(4, '\0');

    // The proof covers the server challenge, which is not sent back, and the blob, which is. The
    // receiver needs the blob unchanged to recompute the proof, so it follows the proof in the
    // response.
    const TMd5Digest proof = Hmac(ntowfV2.View(), {BytesOf(serverChallenge), temp});
    out.NtResponse.reserve(proof.size() + temp.size());
    out.NtResponse.append(proof.View()).append(temp);
    out.SessionBaseKey = Hmac(ntowfV2.View(), {proof.View()});
    // Both branches give 24 bytes, so the layout of the message is the same: either zeros, or a
    // 16-byte digest and the 8-byte client challenge.
    if (zeroLm) {
        out.LmResponse.append(24, '\0');
    } else {
        const TMd5Digest lm = Hmac(ntowfV2.View(), {BytesOf(serverChallenge), BytesOf(clientChallenge)});
        out.LmResponse.append(lm.View()).append(BytesOf(clientChallenge));
    }
    return out;
}

const char* NtlmAnswerErrorName(TNtlmAnswerError error) {
    switch (error) {
        case TNtlmAnswerError::Ok: return "ok";
        case TNtlmAnswerError::NoUser: return "no_user";
        case TNtlmAnswerError::UserNotUtf8: return "user_not_utf8";
        case TNtlmAnswerError::PasswordNotUtf8: return "password_not_utf8";
        case TNtlmAnswerError::NameTooLong: return "name_too_long";
        case TNtlmAnswerError::NotUnicode: return "not_unicode";
    }
    return "no_user";
}

// On any error `out` is left empty, with nothing from an earlier use or a partial conversion. The
// order of the checks tells the errors apart: the names are converted first, so a later failure to
// derive the key can only come from the password.
TNtlmAnswerError MakeNtlmCredentials(std::string_view configuredUser, std::string_view password,
                                     TNtlmCredentials& out) {
    out.UserUtf16.Wipe();
    out.DomainUtf16.Wipe();
    out.OwfV2 = TMd5Digest{};
    const TNtlmUserName name = SplitNtlmUserName(configuredUser);
    if (name.User.empty()) return TNtlmAnswerError::NoUser;
    if (!Utf8ToUtf16Le(name.User, out.UserUtf16) || !Utf8ToUtf16Le(name.Domain, out.DomainUtf16)) {
        out.UserUtf16.Wipe();
        out.DomainUtf16.Wipe();
        return TNtlmAnswerError::UserNotUtf8;
    }
    // Measured after conversion, because the message counts UTF-16 bytes: 40000 ASCII letters fit
    // as UTF-8 but become 80000 bytes here.
    if (out.UserUtf16.size() > kMaxField || out.DomainUtf16.size() > kMaxField) {
        out.UserUtf16.Wipe();
        out.DomainUtf16.Wipe();
        return TNtlmAnswerError::NameTooLong;
    }
    std::optional<TMd5Digest> key = NtlmOwfV2(password, name.User, name.Domain);
    if (!key) {
        out.UserUtf16.Wipe();
        out.DomainUtf16.Wipe();
        return TNtlmAnswerError::PasswordNotUtf8;  // the names were checked above
    }
    out.OwfV2 = *key;
    return TNtlmAnswerError::Ok;
}

TNtlmAuthenticate BuildNtlmAuthenticate(const TNtlmChallenge& challenge, const TNtlmCredentials& credentials,
                                        const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t now) {
    TNtlmAuthenticate out;
    // The names are held in UTF-16 only, so a challenge that does not offer Unicode cannot be
    // answered.
    if ((challenge.Flags & kNtlmFlagUnicode) == 0) {
        out.Error = TNtlmAnswerError::NotUnicode;
        return out;
    }
    if (credentials.UserUtf16.empty()) {
        out.Error = TNtlmAnswerError::NoUser;
        return out;
    }
    if (credentials.UserUtf16.size() > kMaxField || credentials.DomainUtf16.size() > kMaxField) {
        out.Error = TNtlmAnswerError::NameTooLong;
        return out;
    }
    const bool timestamped = challenge.Timestamp.has_value();
    // A challenge without target info (an older proxy) is answered with an
    // AV list of MsvAvEOL alone in the blob.
    static constexpr std::string_view kEmptyAvList{"\0\0\0\0", 4};
    // Both operands are made views on purpose: the result points at the challenge or at static
    // storage and no temporary string is created that would die before it is used.
    const std::string_view targetInfo = challenge.TargetInfo.empty() ? kEmptyAvList : std::string_view(challenge.TargetInfo);
    const TNtlmV2Response response =
        ComputeNtlmV2Response(credentials.OwfV2, challenge.ServerChallenge, clientChallenge,
                              timestamped ? *challenge.Timestamp : now, targetInfo, timestamped);

    const std::uint32_t shared = kNtlmFlagUnicode | kNtlmFlagNtlm | kNtlmFlagAlwaysSign |
                                 kNtlmFlagExtendedSessionSecurity | kNtlmFlagTargetInfo;
    // Echoes only those shared options the proxy offered, so the answer claims nothing that was
    // not in the challenge; Unicode and NTLM are set in every answer.
    const std::uint32_t flags = (challenge.Flags & shared) | kNtlmFlagUnicode | kNtlmFlagNtlm;

    // The payload, in this order: LM response, NT response, domain, user,
    // workstation (empty), session key (empty).
    const std::string_view payloads[] = {response.LmResponse, response.NtResponse, credentials.DomainUtf16,
                                         credentials.UserUtf16, {}, {}};
    TSecretText& message = out.Message;
    std::size_t total = kAuthenticateHeader;
    for (std::string_view p : payloads) total += p.size();
    message.reserve(total);
    message.append(kSignature);
    Append32(message, 3);
    std::size_t offset = kAuthenticateHeader;
    // The buffers are written in the order of `payloads`, which the append loop below follows too,
    // so each offset meets its bytes. With an empty AV list: LM 24 bytes at 64, NT 16 + 36 = 52
    // bytes at 88, domain at 140. Length and maximum length are the same number.
    for (std::string_view p : payloads) {
        Append16(message, static_cast<std::uint16_t>(p.size()));
        Append16(message, static_cast<std::uint16_t>(p.size()));
        Append32(message, static_cast<std::uint32_t>(offset));
        offset += p.size();
    }
    Append32(message, flags);
    for (std::string_view p : payloads) message.append(p);
    out.Error = TNtlmAnswerError::Ok;
    return out;
}

// Returns a session even for an unusable identity; the error shows as a Failed step on the first
// Next. The identity's texts need to live only until this call returns.
std::unique_ptr<ILoginSession> MakeNtlmSession(const TLoginIdentity& identity, TNtlmSources sources) {
    return std::make_unique<TNtlmSession>(identity, std::move(sources));
}

}  // namespace upcheck
