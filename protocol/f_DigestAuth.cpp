/*
 * Turns a proxy's Digest challenge and a login into one header value, or into a verdict that says
 * why there is none. BuildDigestAnswer first has CheckDigestChallenge judge the challenge, then
 * checks the login itself, and only then hashes and appends. No state is kept between calls: the
 * nonce count, the cnonce and the number of stale retries all come from the caller.
 */
#include "protocol/f_DigestAuth.h"

#include <initializer_list>

#include "base/f_AsciiText.h"
#include "protocol/f_Hash.h"

namespace upcheck {

namespace {

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be negative there, fall below
// 0x20 and count as a control byte. A tab (0x09) does count as one.
bool HasControl(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

bool IsSess(TDigestAlgorithm algorithm) {
    return algorithm == TDigestAlgorithm::Md5Sess || algorithm == TDigestAlgorithm::Sha256Sess;
}

bool IsSha256(TDigestAlgorithm algorithm) {
    return algorithm == TDigestAlgorithm::Sha256 || algorithm == TDigestAlgorithm::Sha256Sess;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Does the comma-separated qop list name "auth" (in any case)?
bool ListsAuth(std::string_view list) {
    // Whole items are compared, so "auth-int, auth" fails on its first item and matches on the
    // trimmed second, while "auth-int" alone never matches. An empty list is one empty item and
    // gives false.
    while (true) {
        const std::size_t comma = list.find(',');
        if (AsciiEqualsNoCase(TrimBlanks(list.substr(0, comma)), "auth")) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The lower-case hex of MD5 or SHA-256 over parts joined by ':', without the
// joined text ever being made (it may hold the password).
TSecretText HashHex(bool sha256, std::initializer_list<std::string_view> parts) {
    TMd5 md5;
    TSha256 sha;
    bool first = true;
    for (std::string_view part : parts) {
        // The colon depends on position, not on content, so an empty part keeps its place: "u", ""
        // and "p" hash as "u::p".
        if (!first) {
            if (sha256) {
                sha.Update(":");
            } else {
                md5.Update(":");
            }
        }
        first = false;
        if (sha256) {
            sha.Update(part);
        } else {
            md5.Update(part);
        }
    }
    return sha256 ? HexLower(sha.Final()) : HexLower(md5.Final());
}

void AppendQuoted(TSecretText& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        // Escaping happens only here, on the way out; the hashes take the same texts unescaped.
        // The text a"b goes out as "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

void AppendHex8(TSecretText& out, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Starts at the top four bits and keeps leading zeros, so the width is always eight digits: 26
    // gives 0000001a.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0x0F]);
}

}  // namespace

std::optional<TDigestAlgorithm> ParseDigestAlgorithm(std::string_view name) {
    if (name.empty() || AsciiEqualsNoCase(name, "MD5")) return TDigestAlgorithm::Md5;
    if (AsciiEqualsNoCase(name, "MD5-sess")) return TDigestAlgorithm::Md5Sess;
    if (AsciiEqualsNoCase(name, "SHA-256")) return TDigestAlgorithm::Sha256;
    if (AsciiEqualsNoCase(name, "SHA-256-sess")) return TDigestAlgorithm::Sha256Sess;
    return std::nullopt;
}

const char* DigestAlgorithmName(TDigestAlgorithm algorithm) {
    switch (algorithm) {
        case TDigestAlgorithm::Md5: return "MD5";
        case TDigestAlgorithm::Md5Sess: return "MD5-sess";
        case TDigestAlgorithm::Sha256: return "SHA-256";
        case TDigestAlgorithm::Sha256Sess: return "SHA-256-sess";
    }
    return "MD5";
}

const char* DigestVerdictName(TDigestVerdict verdict) {
    switch (verdict) {
        case TDigestVerdict::Ok: return "ok";
        case TDigestVerdict::UnknownAlgorithm: return "unknown_algorithm";
        case TDigestVerdict::NoAuthQop: return "no_auth_qop";
        case TDigestVerdict::SessWithoutQop: return "sess_without_qop";
        case TDigestVerdict::NoNonce: return "no_nonce";
        case TDigestVerdict::ControlCharacter: return "control_character";
        case TDigestVerdict::BadRequest: return "bad_request";
    }
    return "bad_request";
}

TDigestVerdict CheckDigestChallenge(const TDigestChallenge& challenge) {
    // The first failed check gives the verdict, so a control byte hides an unknown algorithm.
    // Algorithm and Qop are not scanned because their text is never copied into the answer: a
    // fixed name and a fixed "auth" go out instead.
    if (HasControl(challenge.Realm) || HasControl(challenge.Nonce) ||
        (challenge.Opaque && HasControl(*challenge.Opaque))) {
        return TDigestVerdict::ControlCharacter;
    }
    const std::optional<TDigestAlgorithm> algorithm = ParseDigestAlgorithm(challenge.Algorithm);
    if (!algorithm) return TDigestVerdict::UnknownAlgorithm;
    // A qop that is present but empty ends as NoAuthQop; only an absent one selects the form
    // without qop.
    if (challenge.Qop) {
        if (!ListsAuth(*challenge.Qop)) return TDigestVerdict::NoAuthQop;
    } else if (IsSess(*algorithm)) {
        return TDigestVerdict::SessWithoutQop;
    }
    if (challenge.Nonce.empty()) return TDigestVerdict::NoNonce;
    return TDigestVerdict::Ok;
}

TDigestAnswer BuildDigestAnswer(const TDigestChallenge& challenge, const TDigestLogin& login) {
    TDigestAnswer answer;
    answer.Verdict = CheckDigestChallenge(challenge);
    if (answer.Verdict != TDigestVerdict::Ok) return answer;

    // The dereference needs no test of its own: an Ok verdict means this same text has already
    // been parsed.
    const TDigestAlgorithm algorithm = *ParseDigestAlgorithm(challenge.Algorithm);
    const bool sha256 = IsSha256(algorithm);
    const bool withQop = challenge.Qop.has_value();
    const bool userhash = AsciiEqualsNoCase(challenge.Userhash, "true");

    // Only what will be written out is scanned. A hashed user name leaves as hex, and without a
    // qop the cnonce is not sent.
    if ((!userhash && HasControl(login.User)) || HasControl(login.Uri) || (withQop && HasControl(login.Cnonce))) {
        answer.Verdict = TDigestVerdict::ControlCharacter;
        return answer;
    }
    if (login.Uri.empty() || login.Method.empty() || (withQop && (login.Cnonce.empty() || login.NonceCount == 0))) {
        answer.Verdict = TDigestVerdict::BadRequest;
        return answer;
    }

    // The same eight digits go into the hash and into the header; the proxy's result would differ
    // if the two did.
    TSecretText nc;
    if (withQop) AppendHex8(nc, login.NonceCount);

    TSecretText ha1 = HashHex(sha256, {login.User, challenge.Realm, login.Password});
    // The old hex in ha1 is read in full before the assignment replaces it, so it can be both
    // input and result.
    if (IsSess(algorithm)) ha1 = HashHex(sha256, {ha1, challenge.Nonce, login.Cnonce});
    const TSecretText ha2 = HashHex(sha256, {login.Method, login.Uri});
    const TSecretText response = withQop
                                     ? HashHex(sha256, {ha1, challenge.Nonce, nc, login.Cnonce, "auth", ha2})
                                     : HashHex(sha256, {ha1, challenge.Nonce, ha2});

    TSecretText& out = answer.Value;
    // The quoted texts count twice because AppendQuoted may put a backslash before every byte.
    out.reserve(256 + challenge.Realm.size() * 2 + challenge.Nonce.size() * 2 + login.Uri.size() * 2 +
                login.User.size() * 2 + login.Cnonce.size() * 2 +
                (challenge.Opaque ? challenge.Opaque->size() * 2 : 0));
    out.append("Digest username=");
    if (userhash) {
        AppendQuoted(out, HashHex(sha256, {login.User, challenge.Realm}));
    } else {
        AppendQuoted(out, login.User);
    }
    out.append(", realm=");
    AppendQuoted(out, challenge.Realm);
    out.append(", nonce=");
    AppendQuoted(out, challenge.Nonce);
    out.append(", uri=");
    AppendQuoted(out, login.Uri);
    // The name goes out in its standard spelling, so a challenge with "sha-256" is answered with
    // SHA-256.
    if (!challenge.Algorithm.empty()) out.append(", algorithm=").append(DigestAlgorithmName(algorithm));
    out.append(", response=");
    AppendQuoted(out, response);
    if (withQop) {
        out.append(", qop=auth, nc=").append(nc).append(", cnonce=");
        AppendQuoted(out, login.Cnonce);
    }
    if (challenge.Opaque) {
        out.append(", opaque=");
        AppendQuoted(out, *challenge.Opaque);
    }
    if (userhash) out.append(", userhash=true");
    return answer;
}

TDigestRetry DecideDigestRetry(unsigned staleRetries, const TDigestChallenge& challenge) {
    // Staleness is tested first, so a missing stale parameter means Rejected whatever the count.
    // The caller must raise the count after each Retry: 0 gives Retry, 1 gives StaleAgain.
    if (!AsciiEqualsNoCase(challenge.Stale, "true")) return TDigestRetry::Rejected;
    return staleRetries == 0 ? TDigestRetry::Retry : TDigestRetry::StaleAgain;
}

}  // namespace upcheck
