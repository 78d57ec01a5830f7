#include "protocol/f_AuthChallenge.h"

#include <optional>

#include "base/f_AsciiText.h"
#include "protocol/f_DigestAuth.h"

namespace upcheck {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// tchar of RFC 9110 section 5.6.2.
bool IsTokenChar(unsigned char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
        case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// The characters of a token68 before its "=" padding (RFC 9110 section 11.2).
bool IsToken68Char(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A control character that may not stand in a quoted string (HTAB may).
bool IsForbiddenInQuotes(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// The position of the next comma at or after `pos` that lies outside a
// quoted string, or text.size(). A quote opened and never closed runs to the
// end. `pos` must not lie inside a quoted string.
std::size_t NextListComma(std::string_view text, std::size_t pos) {
    bool quoted = false;
    while (pos < text.size()) {
        const char c = text[pos];
        if (quoted) {
            if (c == '\\') {
                pos += 2;
                continue;
            }
            if (c == '"') quoted = false;
        } else if (c == ',') {
            return pos;
        } else if (c == '"') {
            quoted = true;
        }
        ++pos;
    }
    return text.size();
}

// The line up to its last comma outside quoted strings, for a line cut by
// the byte cap: the element after that comma may be cut short, so it is not
// read. `whole` is the line uncut, `cut` where the cap falls.
std::string_view UpToLastWholeElement(std::string_view whole, std::size_t cut) {
    if (cut < whole.size() && whole[cut] == ',') return whole.substr(0, cut);
    const std::string_view part = whole.substr(0, cut);
    std::size_t last = 0;  // nothing whole when no comma is found
    for (std::size_t pos = NextListComma(part, 0); pos < part.size(); pos = NextListComma(part, pos + 1)) last = pos;
    return part.substr(0, last);
}

// Parses one field line value into the list. Time and memory in proportion
// to the line: every element is read once and, when it is malformed,
// skipped once more from its start.
class TLineParser {
public:
    TLineParser(std::string_view line, TAuthChallengeList& out) : FLine(line), FOut(out) {}

    void Run() {
        for (;;) {
            SkipBlanksAndCommas();
            if (AtEnd()) return;
            Element();
        }
    }

private:
    // What the parameters that follow belong to.
    enum class TCurrent : std::uint8_t {
        None,     // no challenge yet on this line
        Kept,     // the last challenge of the list
        Token68,  // the last challenge of the list, which has a token68 and so no parameters
        Dropped,  // a malformed challenge: its parameters go with it
        OverCap,  // a challenge past kMaxAuthChallenges: its parameters go with it
    };

    bool AtEnd() const { return FPos >= FLine.size(); }
    bool At(char c) const { return FPos < FLine.size() && FLine[FPos] == c; }

    void SkipBlanks() {
        while (FPos < FLine.size() && IsBlank(FLine[FPos])) ++FPos;
    }
    void SkipBlanksAndCommas() {
        while (FPos < FLine.size() && (IsBlank(FLine[FPos]) || FLine[FPos] == ',')) ++FPos;
    }

    std::string_view Token() {
        const std::size_t start = FPos;
        while (FPos < FLine.size() && IsTokenChar(static_cast<unsigned char>(FLine[FPos]))) ++FPos;
        return FLine.substr(start, FPos - start);
    }

    // After the opening quote: the unescaped text up to the closing quote,
    // which is consumed. False for a quote left open or a control character.
    bool QuotedString(std::string& value) {
        ++FPos;  // the opening quote
        while (FPos < FLine.size()) {
            const char c = FLine[FPos];
            if (c == '"') {
                ++FPos;
                return true;
            }
            if (c == '\\') {
                if (FPos + 1 >= FLine.size()) return false;
                const char escaped = FLine[FPos + 1];
                if (IsForbiddenInQuotes(static_cast<unsigned char>(escaped))) return false;
                value.push_back(escaped);
                FPos += 2;
                continue;
            }
            if (IsForbiddenInQuotes(static_cast<unsigned char>(c))) return false;
            value.push_back(c);
            ++FPos;
        }
        return false;
    }

    // Skips the element that starts at `start` up to its comma and counts it.
    void SkipMalformed(std::size_t start) {
        ++FOut.Malformed;
        FPos = NextListComma(FLine, start);
    }

    bool AtElementEnd() const { return AtEnd() || FLine[FPos] == ','; }

    // A list element: a parameter of the current challenge, or a challenge.
    void Element() {
        const std::size_t start = FPos;
        const std::string_view name = Token();
        if (name.empty()) {
            SkipMalformed(start);
            return;
        }
        const std::size_t afterName = FPos;
        SkipBlanks();
        if (At('=')) {
            Parameter(name, start);
            return;
        }
        if (afterName < FLine.size() && !IsBlank(FLine[afterName]) && FLine[afterName] != ',') {
            // "Basic;realm=..." and the like: no challenge, and what
            // follows it up to the next challenge is dropped with it.
            SkipMalformed(start);
            FCurrent = TCurrent::Dropped;
            return;
        }
        StartChallenge(name);
        if (AtElementEnd()) return;
        AfterScheme();
    }

    // After a scheme and its blanks: a token68 or the first parameter.
    void AfterScheme() {
        const std::size_t start = FPos;
        std::size_t end = FPos;
        while (end < FLine.size() && IsToken68Char(static_cast<unsigned char>(FLine[end]))) ++end;
        if (end > start) {
            while (end < FLine.size() && FLine[end] == '=') ++end;
            std::size_t next = end;
            while (next < FLine.size() && IsBlank(FLine[next])) ++next;
            if (next >= FLine.size() || FLine[next] == ',') {
                SetToken68(FLine.substr(start, end - start));
                FPos = next;
                return;
            }
        }
        const std::string_view name = Token();
        SkipBlanks();
        if (name.empty() || !At('=')) {
            SkipMalformed(start);  // neither a token68 nor a parameter; the scheme stays
            return;
        }
        Parameter(name, start);
    }

    // At the "=" after a parameter's name (and blanks).
    void Parameter(std::string_view name, std::size_t start) {
        ++FPos;
        SkipBlanks();
        std::string value;
        if (At('"')) {
            if (!QuotedString(value)) {
                SkipMalformed(start);
                return;
            }
        } else {
            const std::string_view token = Token();
            if (token.empty()) {
                SkipMalformed(start);
                return;
            }
            value.assign(token);
        }
        SkipBlanks();
        if (!AtElementEnd()) {
            SkipMalformed(start);
            return;
        }
        AddParam(name, std::move(value));
    }

    void StartChallenge(std::string_view name) {
        if (FOut.Challenges.size() >= kMaxAuthChallenges) {
            ++FOut.DroppedChallenges;
            FCurrent = TCurrent::OverCap;
            return;
        }
        TAuthChallenge challenge;
        challenge.SchemeName.assign(name);
        challenge.Scheme = AuthSchemeOf(name);
        FOut.Challenges.push_back(std::move(challenge));
        FCurrent = TCurrent::Kept;
    }

    void SetToken68(std::string_view token) {
        if (FCurrent != TCurrent::Kept) return;  // OverCap
        FOut.Challenges.back().Token68.assign(token);
        FCurrent = TCurrent::Token68;
    }

    void AddParam(std::string_view name, std::string&& value) {
        switch (FCurrent) {
            case TCurrent::None:
            case TCurrent::Token68:
                ++FOut.Malformed;
                return;
            case TCurrent::Dropped:
            case TCurrent::OverCap:
                return;
            case TCurrent::Kept:
                break;
        }
        std::vector<TAuthParam>& params = FOut.Challenges.back().Params;
        if (params.size() >= kMaxAuthParams) {
            ++FOut.DroppedParams;
            return;
        }
        std::string lower = AsciiLower(name);
        for (const TAuthParam& p : params) {
            if (p.Name == lower) {
                ++FOut.Malformed;  // a second parameter of one name: the first counts
                return;
            }
        }
        params.push_back(TAuthParam{std::move(lower), std::move(value)});
    }

    std::string_view FLine;
    TAuthChallengeList& FOut;
    std::size_t FPos = 0;
    TCurrent FCurrent = TCurrent::None;
};

void AppendQuoted(std::string& out, std::string_view value) {
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A status line of an interim (1xx) reply: "HTTP/" ... SP "1" DIGIT DIGIT.
bool IsInterimStatusLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return false;
    const std::string_view code = line.substr(space + 1, 3);
    return code[0] == '1' && code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9';
}

bool IsSessAlgorithm(TDigestAlgorithm algorithm) {
    return algorithm == TDigestAlgorithm::Md5Sess || algorithm == TDigestAlgorithm::Sha256Sess;
}

// Does a qop list ("auth", "auth,auth-int", "auth-int") offer "auth"?
bool OffersQopAuth(const std::string& qop) {
    std::string_view rest = qop;
    for (;;) {
        const std::size_t comma = rest.find(',');
        if (AsciiEqualsNoCase(TrimBlanks(rest.substr(0, comma)), "auth")) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

const char* AuthSchemeName(TAuthScheme scheme) {
    switch (scheme) {
        case TAuthScheme::Basic: return "basic";
        case TAuthScheme::Digest: return "digest";
        case TAuthScheme::Ntlm: return "ntlm";
        case TAuthScheme::Negotiate: return "negotiate";
        case TAuthScheme::Other: return "other";
    }
    return "other";
}

TAuthScheme AuthSchemeOf(std::string_view name) {
    if (AsciiEqualsNoCase(name, "Basic")) return TAuthScheme::Basic;
    if (AsciiEqualsNoCase(name, "Digest")) return TAuthScheme::Digest;
    if (AsciiEqualsNoCase(name, "NTLM")) return TAuthScheme::Ntlm;
    if (AsciiEqualsNoCase(name, "Negotiate")) return TAuthScheme::Negotiate;
    return TAuthScheme::Other;
}

const std::string* TAuthChallenge::Param(std::string_view name) const {
    for (const TAuthParam& p : Params) {
        if (p.Name == name) return &p.Value;
    }
    return nullptr;
}

TAuthChallengeList ParseAuthChallenges(std::span<const std::string_view> lines) {
    TAuthChallengeList out;
    std::size_t used = 0;  // bytes of the lines read, one separator each
    for (const std::string_view line : lines) {
        if (used >= kMaxAuthHeaderBytes) {
            out.Cut = true;
            break;
        }
        const std::size_t room = kMaxAuthHeaderBytes - used;
        if (line.size() > room) {
            out.Cut = true;
            TLineParser(UpToLastWholeElement(line, room), out).Run();
            break;
        }
        TLineParser(line, out).Run();
        used += line.size() + 1;
    }
    return out;
}

TAuthChallengeList ParseAuthChallenges(std::string_view line) {
    return ParseAuthChallenges(std::span<const std::string_view>(&line, 1));
}

std::vector<std::string> FieldLineValues(std::string_view replyHead, std::string_view fieldName) {
    std::vector<std::string> values;
    std::size_t pos = 0;
    bool statusLine = true;
    bool interim = false;     // the lines belong to a 1xx head, which is skipped
    bool continues = false;   // a folded line continues the last value
    while (pos < replyHead.size()) {
        const std::size_t nl = replyHead.find('\n', pos);
        std::string_view line = replyHead.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? replyHead.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (statusLine) {
            interim = IsInterimStatusLine(line);
            statusLine = false;
            continue;
        }
        if (line.empty()) {
            if (!interim) break;  // the end of the final head
            statusLine = true;    // a final head follows the interim one
            continues = false;
            continue;
        }
        if (IsBlank(line.front())) {
            if (continues) {
                const std::string_view more = TrimBlanks(line);
                if (!more.empty()) {
                    if (!values.back().empty()) values.back().push_back(' ');
                    values.back().append(more);
                }
            }
            continue;
        }
        continues = false;
        if (interim) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!AsciiEqualsNoCase(TrimBlanks(line.substr(0, colon)), fieldName)) continue;
        values.emplace_back(TrimBlanks(line.substr(colon + 1)));
        continues = true;
    }
    return values;
}

TAuthChallengeList ParseProxyChallenges(std::string_view replyHead) {
    const std::vector<std::string> values = FieldLineValues(replyHead, "Proxy-Authenticate");
    std::vector<std::string_view> lines(values.begin(), values.end());
    return ParseAuthChallenges(lines);
}

std::string RenderAuthChallenge(const TAuthChallenge& challenge) {
    std::string out = challenge.SchemeName;
    if (!challenge.Token68.empty()) {
        out.push_back(' ');
        out.append(challenge.Token68);
        return out;
    }
    bool first = true;
    for (const TAuthParam& p : challenge.Params) {
        out.append(first ? " " : ", ");
        first = false;
        out.append(p.Name);
        out.push_back('=');
        AppendQuoted(out, p.Value);
    }
    return out;
}

std::string RenderAuthChallenges(std::span<const TAuthChallenge> challenges) {
    std::string out;
    for (const TAuthChallenge& c : challenges) {
        if (!out.empty()) out.append(", ");
        out.append(RenderAuthChallenge(c));
    }
    return out;
}

TAuthSchemeSet OfferedSchemes(std::span<const TAuthChallenge> challenges) {
    TAuthSchemeSet set;
    for (const TAuthChallenge& c : challenges) set.Add(c.Scheme);
    return set;
}

const char* ProxyAuthModeName(TProxyAuthMode mode) {
    switch (mode) {
        case TProxyAuthMode::Basic: return "basic";
        case TProxyAuthMode::Digest: return "digest";
        case TProxyAuthMode::Ntlm: return "ntlm";
        case TProxyAuthMode::Negotiate: return "negotiate";
        case TProxyAuthMode::Any: return "any";
    }
    return "any";
}

const char* AuthSkipName(TAuthSkip why) {
    switch (why) {
        case TAuthSkip::NoToken: return "no_token";
        case TAuthSkip::UnknownScheme: return "unknown_scheme";
        case TAuthSkip::DigestAlgorithm: return "digest_algorithm";
        case TAuthSkip::DigestQop: return "digest_qop";
        case TAuthSkip::DigestIncomplete: return "digest_incomplete";
    }
    return "unknown_scheme";
}

const char* AuthChoiceStateName(TAuthChoiceState state) {
    switch (state) {
        case TAuthChoiceState::Chosen: return "chosen";
        case TAuthChoiceState::NothingOffered: return "nothing_offered";
        case TAuthChoiceState::NotOffered: return "not_offered";
        case TAuthChoiceState::NotAnswerable: return "not_answerable";
    }
    return "not_answerable";
}

TAuthVerdict JudgeChallenge(const TAuthChallenge& challenge, TAuthSchemeSet answerable) {
    if (challenge.Scheme == TAuthScheme::Other) return {false, TAuthSkip::UnknownScheme};
    if (!answerable.Has(challenge.Scheme)) return {false, TAuthSkip::NoToken};
    if (challenge.Scheme == TAuthScheme::Digest) {
        const std::string* nonce = challenge.Param("nonce");
        if (challenge.Param("realm") == nullptr || nonce == nullptr || nonce->empty())
            return {false, TAuthSkip::DigestIncomplete};
        const std::string* algorithmName = challenge.Param("algorithm");
        const std::optional<TDigestAlgorithm> algorithm =
            ParseDigestAlgorithm(algorithmName == nullptr ? std::string_view() : std::string_view(*algorithmName));
        if (!algorithm) return {false, TAuthSkip::DigestAlgorithm};
        // Without a qop the RFC 2069 answer serves, except for an -sess
        // algorithm, whose key needs the client nonce only a qop answer sends.
        const std::string* qop = challenge.Param("qop");
        if (qop == nullptr ? IsSessAlgorithm(*algorithm) : !OffersQopAuth(*qop)) return {false, TAuthSkip::DigestQop};
    }
    return {true, TAuthSkip::NoToken};
}

TAuthChoice ChooseProxyAuth(std::span<const TAuthChallenge> offered, TProxyAuthMode mode,
                            TAuthSchemeSet answerable) {
    static constexpr TAuthScheme kPreference[] = {TAuthScheme::Negotiate, TAuthScheme::Ntlm, TAuthScheme::Digest,
                                                  TAuthScheme::Basic, TAuthScheme::Other};
    std::span<const TAuthScheme> order(kPreference);
    TAuthScheme fixed = TAuthScheme::Other;
    switch (mode) {
        case TProxyAuthMode::Basic: fixed = TAuthScheme::Basic; break;
        case TProxyAuthMode::Digest: fixed = TAuthScheme::Digest; break;
        case TProxyAuthMode::Ntlm: fixed = TAuthScheme::Ntlm; break;
        case TProxyAuthMode::Negotiate: fixed = TAuthScheme::Negotiate; break;
        case TProxyAuthMode::Any: break;
    }
    if (mode != TProxyAuthMode::Any) order = std::span<const TAuthScheme>(&fixed, 1);

    TAuthChoice choice;
    choice.Scheme = fixed;
    if (offered.empty()) {
        choice.State = TAuthChoiceState::NothingOffered;
        return choice;
    }
    bool looked = false;
    for (const TAuthScheme scheme : order) {
        for (std::size_t i = 0; i < offered.size(); ++i) {
            if (offered[i].Scheme != scheme) continue;
            looked = true;
            const TAuthVerdict verdict = JudgeChallenge(offered[i], answerable);
            if (verdict.Answerable) {
                choice.State = TAuthChoiceState::Chosen;
                choice.Scheme = scheme;
                choice.Index = i;
                return choice;
            }
            choice.Skipped.push_back(TAuthSkipped{i, scheme, verdict.Why});
        }
    }
    choice.State = looked ? TAuthChoiceState::NotAnswerable : TAuthChoiceState::NotOffered;
    return choice;
}

}  // namespace upcheck
