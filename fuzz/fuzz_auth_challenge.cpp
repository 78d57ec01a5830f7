// Fuzz target: the parser of login challenges (Proxy-Authenticate values) and
// the choice of a login scheme. The input is split at LF into field line
// values, and is also read whole as a reply head. Beside the sanitizers it
// checks what the callers rely on: the bounds hold, every challenge kept is
// well-formed (a scheme token, a token68 or parameters, parameter names in
// small letters and each once), the byte cap is reported exactly when it
// cuts, what the lines before a point give is a prefix of what all of them
// give, the rendered challenges parse back to the same ones, and a choice
// names an offered challenge that can be answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/f_AuthChallenge.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

bool IsTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool IsToken68(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] != '=') {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!ok) return false;
        ++i;
    }
    if (i == 0) return false;
    for (; i < text.size(); ++i) {
        if (text[i] != '=') return false;
    }
    return true;
}

// The checks every parse must pass; the bytes of its text.
std::size_t CheckList(const TAuthChallengeList& list) {
    Check(list.Challenges.size() <= kMaxAuthChallenges, "more challenges than the cap");
    std::size_t bytes = 0;
    for (const TAuthChallenge& c : list.Challenges) {
        Check(IsToken(c.SchemeName), "a scheme that is no token");
        Check(c.Scheme == AuthSchemeOf(c.SchemeName), "a scheme of the wrong kind");
        Check(c.Params.size() <= kMaxAuthParams, "more parameters than the cap");
        Check(c.Token68.empty() || IsToken68(c.Token68), "a token68 outside its grammar");
        Check(c.Token68.empty() || c.Params.empty(), "a token68 with parameters");
        bytes += c.SchemeName.size() + c.Token68.size();
        for (std::size_t i = 0; i < c.Params.size(); ++i) {
            const TAuthParam& p = c.Params[i];
            Check(IsToken(p.Name), "a parameter name that is no token");
            for (char ch : p.Name) Check(ch < 'A' || ch > 'Z', "a parameter name with a capital letter");
            for (std::size_t j = 0; j < i; ++j) Check(c.Params[j].Name != p.Name, "a parameter name twice");
            for (char ch : p.Value) {
                const auto b = static_cast<unsigned char>(ch);
                Check((b >= 0x20 && b != 0x7F) || b == '\t', "a control character in a value");
            }
            Check(c.Param(p.Name) == &p.Value, "a parameter not found by its name");
            bytes += p.Name.size() + p.Value.size();
        }
    }
    Check(bytes <= kMaxAuthHeaderBytes, "more text kept than the cap lets be read");
    return bytes;
}

void CheckChoice(std::span<const TAuthChallenge> offered, TProxyAuthMode mode, TAuthSchemeSet answerable) {
    const TAuthChoice choice = ChooseProxyAuth(offered, mode, answerable);
    if (offered.empty()) Check(choice.State == TAuthChoiceState::NothingOffered, "a choice from nothing");
    if (choice.State == TAuthChoiceState::Chosen) {
        Check(choice.Index < offered.size(), "a chosen challenge outside the list");
        Check(offered[choice.Index].Scheme == choice.Scheme, "the chosen challenge is of another scheme");
        Check(JudgeChallenge(offered[choice.Index], answerable).Answerable, "a chosen challenge not answerable");
        Check(answerable.Has(choice.Scheme), "a chosen scheme the caller cannot answer");
    }
    if (mode != TProxyAuthMode::Any) {
        Check(std::string_view(AuthSchemeName(choice.Scheme)) == ProxyAuthModeName(mode), "a fixed mode chose another scheme");
        bool offeredIt = false;
        for (const TAuthChallenge& c : offered) offeredIt = offeredIt || c.Scheme == choice.Scheme;
        Check((choice.State == TAuthChoiceState::NotOffered) == (!offered.empty() && !offeredIt),
              "not offered, or offered and said not to be");
    }
    for (const TAuthSkipped& s : choice.Skipped) {
        Check(s.Index < offered.size(), "a skipped challenge outside the list");
        Check(offered[s.Index].Scheme == s.Scheme, "a skipped challenge of another scheme");
        const TAuthVerdict verdict = JudgeChallenge(offered[s.Index], answerable);
        Check(!verdict.Answerable && verdict.Why == s.Why, "a skipped challenge that could be answered");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<std::string_view> lines;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(bytes.substr(pos));
            break;
        }
        lines.push_back(bytes.substr(pos, nl - pos));
        pos = nl + 1;
    }

    const TAuthChallengeList list = ParseAuthChallenges(lines);
    CheckList(list);

    // The cap cuts exactly when the lines, one separator byte each but the
    // last, hold more than it, or an empty line lies past it.
    std::size_t before = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) before += lines[i].size() + 1;
    const bool over = before + lines.back().size() > kMaxAuthHeaderBytes || before >= kMaxAuthHeaderBytes;
    Check(list.Cut == over, "the cut flag does not match the bytes");

    // Each line is a list of its own: the first lines give a prefix.
    const std::size_t half = lines.size() / 2;
    if (half > 0) {
        const TAuthChallengeList first = ParseAuthChallenges(std::span<const std::string_view>(lines.data(), half));
        Check(first.Challenges.size() <= list.Challenges.size(), "fewer lines gave more challenges");
        for (std::size_t i = 0; i < first.Challenges.size(); ++i)
            Check(first.Challenges[i] == list.Challenges[i], "fewer lines gave other challenges");
        Check(first.Malformed <= list.Malformed && first.DroppedChallenges <= list.DroppedChallenges &&
                  first.DroppedParams <= list.DroppedParams,
              "fewer lines counted more");
    }

    // What is rendered parses back to the same challenges, nothing malformed.
    const std::string rendered = RenderAuthChallenges(list.Challenges);
    if (rendered.size() <= kMaxAuthHeaderBytes) {
        const TAuthChallengeList again = ParseAuthChallenges(rendered);
        Check(again.Challenges == list.Challenges, "rendered challenges parse to other ones");
        Check(again.Malformed == 0 && !again.OverBound(), "rendered challenges are not clean");
    }

    // The whole input as a reply head.
    std::size_t valueBytes = 0;
    for (const std::string& v : FieldLineValues(bytes, "Proxy-Authenticate")) valueBytes += v.size();
    Check(valueBytes <= size, "field values longer than the head");
    CheckList(ParseProxyChallenges(bytes));

    // Every mode against answerable sets taken from the first byte.
    const unsigned bits = size > 0 ? data[0] : 0xF;
    TAuthSchemeSet answerable;
    if (bits & 1) answerable.Add(TAuthScheme::Basic);
    if (bits & 2) answerable.Add(TAuthScheme::Digest);
    if (bits & 4) answerable.Add(TAuthScheme::Ntlm);
    if (bits & 8) answerable.Add(TAuthScheme::Negotiate);
    for (TProxyAuthMode mode : {TProxyAuthMode::Basic, TProxyAuthMode::Digest, TProxyAuthMode::Ntlm,
                                TProxyAuthMode::Negotiate, TProxyAuthMode::Any}) {
        CheckChoice(list.Challenges, mode, answerable);
    }
    return 0;
}
