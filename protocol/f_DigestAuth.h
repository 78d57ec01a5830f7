// The answer to a proxy's Digest challenge (RFC 7616, with the RFC 2069 form
// when the proxy names no qop), as plain functions on texts: which challenges
// can be answered, the Proxy-Authorization value, and whether a 407 that
// calls the nonce stale is worth one more round.
//
// What is secret: everything made from the password (HA1, the response and
// the header value that carries it) is a TSecretText, and the hashes that
// make them wipe their state; the password itself is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/f_SecretText.h"

namespace upcheck {

// A Digest challenge's parameters, their quoted strings already unescaped
// (what the proxy means, not how it wrote it). An empty text is a parameter
// that was not sent, except where std::optional tells the two apart.
struct TDigestChallenge {
    std::string Realm;
    std::string Nonce;
    std::optional<std::string> Opaque;  // sent back unchanged, even when empty
    std::string Algorithm;              // as sent ("MD5", "sha-256-sess", ...); empty: MD5
    std::optional<std::string> Qop;     // the qop list as sent ("auth, auth-int"); absent: the RFC 2069 form
    std::string Stale;                  // "true" (in any case) when the proxy called our nonce stale
    std::string Charset;                // "UTF-8" when the proxy takes UTF-8 user names and passwords
    std::string Userhash;               // "true" (in any case): send the user name hashed
};

enum class TDigestAlgorithm : std::uint8_t { Md5, Md5Sess, Sha256, Sha256Sess };

// The algorithm a challenge names: an empty text is MD5; the names are
// matched in any case. std::nullopt for one this code does not compute
// (SHA-512-256, a token it does not know).
std::optional<TDigestAlgorithm> ParseDigestAlgorithm(std::string_view name);

// "MD5", "MD5-sess", "SHA-256", "SHA-256-sess".
const char* DigestAlgorithmName(TDigestAlgorithm algorithm);

// Whether a Digest challenge can be answered here, and if not, why.
enum class TDigestVerdict : std::uint8_t {
    Ok,
    UnknownAlgorithm,  // an algorithm this code does not compute
    NoAuthQop,         // a qop list without "auth" (auth-int alone is not answered: a HEAD has no body to hash,
                       // and a proxy that insists on it cannot be satisfied here)
    SessWithoutQop,    // an -sess algorithm with no qop: its HA1 needs a cnonce, which only a qop answer carries
    NoNonce,           // the challenge has no nonce
    ControlCharacter,  // a parameter, the user, the URI or the cnonce holds a control byte (CR, LF, NUL, ...)
    BadRequest,        // what the caller gave cannot be sent: an empty URI, method or cnonce, a count of 0
};

// "ok", "unknown_algorithm", ...: names for a report.
const char* DigestVerdictName(TDigestVerdict verdict);

// The checks of the challenge alone (algorithm, qop, nonce, control bytes in
// realm, nonce and opaque): Ok when it can be answered here.
// For choosing among the schemes a proxy offers before any login is made.
TDigestVerdict CheckDigestChallenge(const TDigestChallenge& challenge);

// What the answer is made for. The texts are only read; the password
// normally lies in a TSecretText of the caller's.
struct TDigestLogin {
    std::string_view User;
    std::string_view Password;
    std::string_view Method = "HEAD";
    std::string_view Uri;           // the request target exactly as sent (absolute-form through a proxy)
    std::uint32_t NonceCount = 1;   // requests answered with this nonce, this one included
    std::string_view Cnonce;        // the client nonce (from a random source); unused without qop
};

struct TDigestAnswer {
    TDigestVerdict Verdict = TDigestVerdict::BadRequest;
    // The Proxy-Authorization value, "Digest username=..., response=...",
    // when Verdict is Ok; empty otherwise. One line: it never holds a
    // control byte.
    TSecretText Value;
};

// Builds the answer. With qop=auth: response = H(HA1 ":" nonce ":" nc ":"
// cnonce ":auth:" HA2); without a qop (RFC 2069): H(HA1 ":" nonce ":" HA2);
// HA1 = H(user ":" realm ":" password), for -sess H(that hex ":" nonce ":"
// cnonce); HA2 = H(method ":" uri); every H is the lower-case hex of MD5 or
// SHA-256. The value names username (or, when the proxy asks for userhash,
// H(user ":" realm) and userhash=true), realm, nonce, uri, algorithm (when the
// challenge named one), response, qop, nc and cnonce (with a qop), and opaque
// (when sent). Quoted values escape '"' and '\' with '\'.
//
// Nothing is built, and the verdict says why, when the challenge cannot be
// answered or any text that would go into the value holds a control byte:
// a CR or LF from the proxy or the user must never start a header line of
// its own. The user and password are hashed as the bytes given (the caller
// gives UTF-8 when the challenge's Charset says so).
TDigestAnswer BuildDigestAnswer(const TDigestChallenge& challenge, const TDigestLogin& login);

// What to do with a 407 that follows a Digest answer.
enum class TDigestRetry : std::uint8_t {
    Retry,       // the proxy called the nonce stale (the password was right): answer its new nonce once
    Rejected,    // not stale: the proxy refused the user name or password
    StaleAgain,  // stale once more after the one retry: give up (never more than one retry)
};

// `staleRetries`: the retries already made for stale nonces in this login;
// `challenge`: the Digest challenge of the new 407 (empty when it has none).
TDigestRetry DecideDigestRetry(unsigned staleRetries, const TDigestChallenge& challenge);

}  // namespace upcheck
