// NTLM (MS-NLMP) as an HTTP proxy login, in the library's own code: the
// NEGOTIATE message, a bounds-checked decoder of the proxy's CHALLENGE, the
// AUTHENTICATE message with NTLMv2 responses, and the login session that
// takes the two rounds on one connection. Pure functions on bytes: nothing
// here touches a socket, a clock or a random source; the session gets the
// time and the client challenge through the sources it is given.
//
// What this login sends: NTLMv2 only (no LM or NTLMv1 response, no key
// exchange, no signing or sealing: an HTTP proxy login needs none of them),
// Unicode strings, no MIC, and an empty workstation name (nothing about the
// machine goes to the proxy). User names are "DOMAIN\user", "user@domain"
// (a UPN: sent whole as the user, with an empty domain, as the system's own
// NTLM does) or "user" (an empty domain).
//
// Secrets: the NT hash, NTOWFv2, NTProofStr, the session base key and every
// response and message made from them are TSecretText or TDigestBytes (both
// overwrite their bytes when they let go of them); the UTF-16 form of the
// password lives in a TSecretText too. A session keeps NTOWFv2 (made when it
// is made), never the password. Error values and reason texts hold no secret.
//
// Every function may be called from any thread at once; a session is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"
#include "protocol/f_Hash.h"
#include "protocol/f_LoginSession.h"

namespace upcheck {

// NegotiateFlags bits (MS-NLMP 2.2.2.5) this code reads or sends.
inline constexpr std::uint32_t kNtlmFlagUnicode = 0x00000001;
inline constexpr std::uint32_t kNtlmFlagOem = 0x00000002;
inline constexpr std::uint32_t kNtlmFlagRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNtlmFlagNtlm = 0x00000200;
inline constexpr std::uint32_t kNtlmFlagAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNtlmFlagExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNtlmFlagTargetInfo = 0x00800000;

// What the NEGOTIATE message asks for: Unicode (OEM offered as well, as
// clients do), NTLM, extended session security, always-sign, and the
// proxy's target name.
inline constexpr std::uint32_t kNtlmNegotiateFlags = kNtlmFlagUnicode | kNtlmFlagOem | kNtlmFlagRequestTarget |
                                                     kNtlmFlagNtlm | kNtlmFlagAlwaysSign |
                                                     kNtlmFlagExtendedSessionSecurity;

// The NEGOTIATE message (type 1): 32 bytes, no domain, no workstation, no
// version. Holds nothing secret.
std::string MakeNtlmNegotiateMessage();

// ---------------------------------------------------------------------------
// The CHALLENGE message (type 2).

// The largest CHALLENGE this code reads (its bytes, after base64). Real ones
// hold a few hundred bytes; a bigger one is refused unread.
inline constexpr std::size_t kMaxNtlmChallengeBytes = 4096;

// Why a CHALLENGE cannot be read. Each malformation has its own reason.
enum class TNtlmChallengeError : std::uint8_t {
    Ok,
    TooShort,           // fewer than the 32 bytes up to the server challenge
    TooLong,            // more than kMaxNtlmChallengeBytes
    BadSignature,       // not "NTLMSSP\0"
    WrongType,          // a message type other than 2
    TargetInfoMissing,  // the flags announce target info, but the message ends before its fields
                        // (without the flag, the target info fields are not read)
    TargetInfoOutside,  // the target info's offset and length reach past the end
    AvPairOutside,      // an AV pair's header or value reaches past the end of the target info
    AvEolMissing,       // the AV pairs end without MsvAvEOL
    AvEolNotEmpty,      // MsvAvEOL with a value
    BadTimestamp,       // MsvAvTimestamp of a length other than 8
};

// "ok", "too_short", "too_long", "bad_signature", "wrong_type",
// "target_info_missing", "target_info_outside",
// "av_pair_outside", "av_eol_missing", "av_eol_not_empty", "bad_timestamp".
const char* NtlmChallengeErrorName(TNtlmChallengeError error);

struct TNtlmChallenge {
    std::uint32_t Flags = 0;
    std::array<std::uint8_t, 8> ServerChallenge{};
    std::string TargetName;  // the bytes as sent (UTF-16LE when the proxy chose Unicode)
    bool TargetNameUnreadable = false;  // its offset and length reach past the end: no name kept
    // The AV pairs as sent, up to and including MsvAvEOL; empty when the
    // message carries none. What follows MsvAvEOL is not kept.
    std::string TargetInfo;
    std::optional<std::uint64_t> Timestamp;  // MsvAvTimestamp (a FILETIME), the first one
};

struct TNtlmChallengeDecode {
    TNtlmChallengeError Error = TNtlmChallengeError::TooShort;
    TNtlmChallenge Challenge;  // filled when Error is Ok
};

// Reads a CHALLENGE message. Every length and offset is checked against the
// message before a byte is read (no sum can wrap), the AV pairs are walked
// to MsvAvEOL inside the target info, and a message longer than
// kMaxNtlmChallengeBytes is refused unread. Without the target info flag a
// message of fewer than 48 bytes simply has none.
TNtlmChallengeDecode DecodeNtlmChallenge(std::string_view message);

// ---------------------------------------------------------------------------
// Names, text and keys.

// A configured user name split into the NTLM user and domain:
// "DOMAIN\user" at the first backslash; "user@domain" kept whole as the user
// with an empty domain (a UPN); anything else is the user, with an empty domain.
struct TNtlmUserName {
    std::string_view User;
    std::string_view Domain;
};
TNtlmUserName SplitNtlmUserName(std::string_view configured);

// UTF-8 to UTF-16LE, appended to `out`; `upper` upper-cases letters on the
// way (ASCII, Latin-1, Greek and Cyrillic; other characters are kept), as
// NTOWFv2 does with the user name. False, with `out` wiped, for text that is
// not well-formed UTF-8 (a stray or missing continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF).
bool Utf8ToUtf16Le(std::string_view utf8, TSecretText& out, bool upper = false);

// NTOWFv2 (MS-NLMP 3.3.2): HMAC-MD5 keyed by the NT hash (MD4 of the UTF-16LE
// password) over UTF-16LE(upper-case user + domain). std::nullopt when a
// text is not UTF-8.
std::optional<TMd5Digest> NtlmOwfV2(std::string_view password, std::string_view user, std::string_view domain);

struct TNtlmV2Response {
    TSecretText NtResponse;     // NTProofStr, then the client blob (temp)
    TSecretText LmResponse;     // 24 bytes: LMv2 and the client challenge, or zeros
    TMd5Digest SessionBaseKey;  // HMAC-MD5(NTOWFv2, NTProofStr)
};

// The NTLMv2 responses (MS-NLMP 3.3.2): temp = 01 01 00 00 00 00 00 00,
// the time stamp (FILETIME, little-endian), the client challenge, four
// zeros, the target info, four zeros; NTProofStr = HMAC-MD5(NTOWFv2, server
// challenge + temp). `zeroLm`: the LM response is 24 zeros (a challenge
// with MsvAvTimestamp), else LMv2 = HMAC-MD5(NTOWFv2, server challenge +
// client challenge) followed by the client challenge.
TNtlmV2Response ComputeNtlmV2Response(const TMd5Digest& ntowfV2, const std::array<std::uint8_t, 8>& serverChallenge,
                                      const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t timestamp,
                                      std::string_view targetInfo, bool zeroLm);

// ---------------------------------------------------------------------------
// The AUTHENTICATE message (type 3).

enum class TNtlmAnswerError : std::uint8_t {
    Ok,
    NoUser,          // the configured user name has no user part
    UserNotUtf8,     // the user or domain is not UTF-8
    PasswordNotUtf8, // the password is not UTF-8
    NameTooLong,     // a user or domain name longer than a message field can hold
    NotUnicode,      // the proxy did not choose Unicode strings
};

// "ok", "no_user", "user_not_utf8", "password_not_utf8", "name_too_long",
// "not_unicode".
const char* NtlmAnswerErrorName(TNtlmAnswerError error);

struct TNtlmAuthenticate {
    TNtlmAnswerError Error = TNtlmAnswerError::NoUser;
    TSecretText Message;  // the AUTHENTICATE message's bytes when Error is Ok
};

// What an AUTHENTICATE message is made of: the key and the names in UTF-16LE.
struct TNtlmCredentials {
    TMd5Digest OwfV2;
    TSecretText UserUtf16;    // as configured (not upper-cased)
    TSecretText DomainUtf16;
};

// The credentials of a configured user name and password.
TNtlmAnswerError MakeNtlmCredentials(std::string_view configuredUser, std::string_view password,
                                     TNtlmCredentials& out);

// The AUTHENTICATE message answering `challenge`: flags (what both sides
// share of Unicode, NTLM, always-sign, extended session security, target
// info), the LM and NT responses, the domain and user, an empty workstation
// and no session key. The time stamp is the challenge's MsvAvTimestamp when
// it has one (and then the LM response is zeros), else `now` (a FILETIME).
TNtlmAuthenticate BuildNtlmAuthenticate(const TNtlmChallenge& challenge, const TNtlmCredentials& credentials,
                                        const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t now);

// ---------------------------------------------------------------------------
// The session.

// Where a session gets what is not its to make: the time of day as a
// FILETIME (100 ns units since 1601-01-01 UTC) and unpredictable bytes for
// the client challenge (false: none to be had). Both are called on the
// thread that runs the session. Without Random the second step fails;
// without Now the blob's time is 0 (proxies that check it send
// MsvAvTimestamp, which is used instead).
struct TNtlmSources {
    std::function<std::uint64_t()> Now;
    std::function<bool(std::span<std::uint8_t>)> Random;
};

// A session for `identity` (its User and Password; ProxyHost is not used):
// its first Next gives "NTLM <base64 of NEGOTIATE>", its second takes the
// token68 of the proxy's NTLM challenge and gives "NTLM <base64 of
// AUTHENTICATE>", and any later one gives Failed (the proxy asked again:
// it refused the login). A step that cannot be made gives Failed with its
// reason: an empty user name (this code has no logged-on user's
// credentials), a name or password that is not UTF-8, a challenge that is
// missing, not base64 or malformed (the reason names the malformation), no
// random bytes. No step blocks; the deadline is never reached.
std::unique_ptr<ILoginSession> MakeNtlmSession(const TLoginIdentity& identity, TNtlmSources sources);

}  // namespace upcheck
