// What an HTTP proxy asks for when it answers 407: the challenges of its
// Proxy-Authenticate field lines (RFC 9110 section 11), read by a pure parser,
// and the choice of the login scheme to answer them with. Nothing here
// touches a socket or a secret: a challenge is the proxy's text, not the
// user's.
//
// Every function is pure and may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace upcheck {

// The login schemes this system knows by name; every other one is Other.
enum class TAuthScheme : std::uint8_t {
    Basic,
    Digest,
    Ntlm,
    Negotiate,
    Other,
};

// "basic", "digest", "ntlm", "negotiate", "other": the report's names.
const char* AuthSchemeName(TAuthScheme scheme);

// The scheme of a name, in any letter case ("NTLM", "negotiate"...).
TAuthScheme AuthSchemeOf(std::string_view name);

// One auth-param: the name in small letters, the value as sent (a token) or
// unescaped (a quoted-string without its quotes and backslashes).
struct TAuthParam {
    std::string Name;
    std::string Value;

    friend bool operator==(const TAuthParam&, const TAuthParam&) = default;
};

// One challenge: its scheme, then either a token68 (the base64 of NTLM's or
// Negotiate's token, padding included) or parameters, or neither.
struct TAuthChallenge {
    std::string SchemeName;  // as written: "Basic", "NEGOTIATE"...
    TAuthScheme Scheme = TAuthScheme::Other;
    std::string Token68;     // empty when none
    std::vector<TAuthParam> Params;  // in the order sent, each name once

    // The value of the parameter `name` (small letters), or nullptr.
    const std::string* Param(std::string_view name) const;

    friend bool operator==(const TAuthChallenge&, const TAuthChallenge&) = default;
};

// The bounds of one parse. What lies beyond them is dropped and counted,
// never read: the parse takes time and memory in proportion to the bytes
// it reads, at most kMaxAuthHeaderBytes of them.
inline constexpr std::size_t kMaxAuthChallenges = 16;
inline constexpr std::size_t kMaxAuthParams = 16;  // per challenge
inline constexpr std::size_t kMaxAuthHeaderBytes = 16 * 1024;  // of all lines, one separator byte each

struct TAuthChallengeList {
    std::vector<TAuthChallenge> Challenges;  // in the order sent, at most kMaxAuthChallenges
    std::size_t DroppedChallenges = 0;  // well-formed challenges past kMaxAuthChallenges
    std::size_t DroppedParams = 0;      // parameters past kMaxAuthParams of a kept challenge
    std::size_t Malformed = 0;          // parts skipped as not well-formed (see ParseAuthChallenges)
    bool Cut = false;                   // the lines did not fit in kMaxAuthHeaderBytes; the rest was not read

    // Something was dropped for a bound.
    bool OverBound() const { return DroppedChallenges > 0 || DroppedParams > 0 || Cut; }
};

// Parses the values of Proxy-Authenticate (or WWW-Authenticate) field lines,
// one value per line, in the order received. Each line is a list of its own:
// challenges separated by commas, a challenge's auth-params following it
// after commas too (`Digest realm="x", nonce="y", Basic realm="z"`). Scheme
// and parameter names are tokens in any letter case; values are tokens or
// quoted strings with backslash escapes; spaces and tabs around items and
// around "=" are allowed, empty list elements are skipped. What follows a
// scheme after a blank is its token68 when it is one word of token68
// characters and "=" padding ending at a comma or the line's end (so
// `Basic realm=` is Basic with the token68 "realm="), else its first
// parameter; after a comma, a word without "=" starts the next challenge.
//
// Malformed parts are skipped and counted in Malformed, the rest is kept:
// an element that is neither a challenge nor a parameter (up to its next
// comma outside quotes), a parameter without a value or with a quoted
// string left open or holding a control character, a parameter before any
// challenge on its line or after a challenge's token68, a second parameter
// of the same name (the first one counts), text after a scheme that is
// neither a token68 nor a parameter. A scheme followed by anything but a
// space, a tab, a comma or the line's end is no challenge, and the
// parameters after it are dropped with it.
//
// Each line counts its bytes and one for its end. The lines are read while
// they fit in kMaxAuthHeaderBytes; the line that crosses the cap is read up
// to its last comma outside quotes before the cap (the element the cap cuts
// is not read, so no shortened token or value is taken), and Cut is set;
// the lines after it are not read.
TAuthChallengeList ParseAuthChallenges(std::span<const std::string_view> lines);
TAuthChallengeList ParseAuthChallenges(std::string_view line);

// The values of the field lines named `fieldName` (any letter case) in an
// HTTP reply head (status line, field lines, up to the blank line; CRLF or
// bare LF; 1xx interim heads before the final one are passed over), in
// order, without the blanks around them. A folded continuation line (one
// that starts with a space or a tab) continues the value before it after
// one space.
std::vector<std::string> FieldLineValues(std::string_view replyHead, std::string_view fieldName);

// The challenges of a 407 reply head's Proxy-Authenticate field lines.
TAuthChallengeList ParseProxyChallenges(std::string_view replyHead);

// One challenge as a field line value that parses back to it: the scheme as
// written, then " " and the token68, or " " and the parameters as
// name="value" (quotes and backslashes escaped) joined by ", ". Challenges
// are joined by ", ".
std::string RenderAuthChallenge(const TAuthChallenge& challenge);
std::string RenderAuthChallenges(std::span<const TAuthChallenge> challenges);

// ---------------------------------------------------------------------------
// The choice of a login scheme.

// A set of the four answerable schemes (Other is never answerable).
class TAuthSchemeSet {
public:
    constexpr TAuthSchemeSet() noexcept = default;
    constexpr TAuthSchemeSet(std::initializer_list<TAuthScheme> schemes) noexcept {
        for (TAuthScheme s : schemes) Add(s);
    }
    constexpr void Add(TAuthScheme scheme) noexcept {
        if (scheme != TAuthScheme::Other) FBits = static_cast<std::uint8_t>(FBits | Bit(scheme));
    }
    constexpr bool Has(TAuthScheme scheme) const noexcept {
        return scheme != TAuthScheme::Other && (FBits & Bit(scheme)) != 0;
    }
    constexpr bool Empty() const noexcept { return FBits == 0; }
    friend constexpr bool operator==(TAuthSchemeSet, TAuthSchemeSet) noexcept = default;

private:
    static constexpr std::uint8_t Bit(TAuthScheme scheme) noexcept {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(scheme));
    }
    std::uint8_t FBits = 0;
};

// The schemes of the challenges, each once.
TAuthSchemeSet OfferedSchemes(std::span<const TAuthChallenge> challenges);

// What the command's probe logs in with: a fixed scheme, or Any: the best
// one the proxy offers that can be answered here.
enum class TProxyAuthMode : std::uint8_t {
    Basic,
    Digest,
    Ntlm,
    Negotiate,
    Any,
};

// "basic", "digest", "ntlm", "negotiate", "any": the command's words.
const char* ProxyAuthModeName(TProxyAuthMode mode);

// Why an offered challenge is not answered.
enum class TAuthSkip : std::uint8_t {
    NoToken,          // the caller cannot answer this scheme here (no password, no ticket, no security package)
    UnknownScheme,    // a scheme this system does not speak
    DigestAlgorithm,  // Digest with an algorithm other than MD5, MD5-sess, SHA-256, SHA-256-sess
    DigestQop,        // Digest whose qop does not offer "auth", or an -sess algorithm without a qop
                      // (without a qop a plain algorithm is answered in the RFC 2069 form)
    DigestIncomplete, // Digest without a realm or a nonce
};

// "no_token", "unknown_scheme", "digest_algorithm", "digest_qop", "digest_incomplete".
const char* AuthSkipName(TAuthSkip why);

// Whether one challenge can be answered with the schemes of `answerable`,
// and why not when it cannot.
struct TAuthVerdict {
    bool Answerable = false;
    TAuthSkip Why = TAuthSkip::NoToken;  // when not answerable
};
TAuthVerdict JudgeChallenge(const TAuthChallenge& challenge, TAuthSchemeSet answerable);

struct TAuthSkipped {
    std::size_t Index = 0;  // of the challenge in the offered list
    TAuthScheme Scheme = TAuthScheme::Other;
    TAuthSkip Why = TAuthSkip::NoToken;

    friend bool operator==(const TAuthSkipped&, const TAuthSkipped&) = default;
};

enum class TAuthChoiceState : std::uint8_t {
    Chosen,          // Index names the challenge to answer
    NothingOffered,  // no challenge at all
    NotOffered,      // a fixed scheme the proxy does not offer
    NotAnswerable,   // offered, but nothing of it (Any: nothing at all) can be answered here
};

// "chosen", "nothing_offered", "not_offered", "not_answerable".
const char* AuthChoiceStateName(TAuthChoiceState state);

struct TAuthChoice {
    TAuthChoiceState State = TAuthChoiceState::NothingOffered;
    TAuthScheme Scheme = TAuthScheme::Other;  // chosen; for a fixed mode, its scheme whatever the state
    std::size_t Index = 0;                    // of the chosen challenge, when Chosen
    // The challenges looked at before the choice and not answered, in the
    // order they were looked at (see ChooseProxyAuth), each with its reason.
    std::vector<TAuthSkipped> Skipped;
};

// Any looks at the offered challenges by scheme, Negotiate, then NTLM, then
// Digest, then Basic, then the schemes it does not know, and within a scheme
// in the proxy's order (a proxy lists its Digest algorithms most preferred
// first), and chooses the first one that can be answered; NotAnswerable
// when none can be answered.
// A fixed mode looks at the challenges of its scheme alone, in the proxy's
// order, and chooses the first that can be answered; NotOffered when the
// proxy offers none of it, NotAnswerable when none of its offers can be
// answered.
// Either mode: NothingOffered for an empty list (a 407 without a challenge).
// Skipped holds every challenge looked at before the choice (all that were
// looked at when there is none).
TAuthChoice ChooseProxyAuth(std::span<const TAuthChallenge> offered, TProxyAuthMode mode,
                            TAuthSchemeSet answerable);

}  // namespace upcheck
